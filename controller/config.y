/* Grammar of the controller's configuration language: global Environment
 * blocks, global settings and typed service blocks. The actions build
 * dictionaries and hand them to ConfigParser, which owns the semantics. */

%define api.prefix {tqcfg}
%define api.pure full
%define parse.trace
%parse-param {ConfigParser* parser} {void* scanner}
%lex-param {void* scanner}

/* Expected conflicts, all resolved by shifting: a file may begin with
 * "config: block" or with the empty config (18 tokens begin a block), and a
 * run of global settings may continue one block or begin another (10 tokens);
 * either reading builds the same configuration. */
%expect 28

%code requires {
#include "controller/configparser.h"
// The settings and environment of one service block.
struct ServiceSpec {
    StrBufDict* settings;
    StrBufDict* environment;
};
}

%code {
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "controller/configparser.h"
#include "controller/configscanner.h"

// The parser stack never grows past this many entries ("memory exhausted").
#define YYMAXDEPTH 10000

int ConfigTracePrint(FILE* out, const char* format, ...);
#define YYFPRINTF ConfigTracePrint

int tqcfglex(TQCFGSTYPE* value, void* scanner);

namespace {

void tqcfgerror(ConfigParser* parser, void*, const char* message) {
    parser->Fatal(message);
}

}  // namespace
}

%union {
    char* text;
    const char* name;
    int type;
    StrBufDict* dict;
    ServiceSpec block;
    ConfigEntry entry;
}

%token <text> WORD PATH NUMBER STRING
%token TQD TQP TQBROKER TQFTP TQWEB TQDTG OTHER
%token ARGS CKPZ JNLZ ENABLED ENVIRONMENT EXECUTE OWNER PREFIX PRETTYNAMES UMASK

%type <text> server_name var value word
%type <name> settingname
%type <type> server_type
%type <dict> environment varlist settinglist
%type <entry> setting variable
%type <block> server_spec

%start config

%%

config:
      %empty
    | block
    | config block
    ;

block:
      environment   { parser->MergeGlobalEnvironment($1); }
    | settinglist   { parser->MergeGlobalSettings($1); }
    | server_def
    ;

environment:
      ENVIRONMENT '{' varlist '}'   { $$ = $3; }
    ;

varlist:
      variable          { $$ = parser->StartList($1); }
    | varlist variable  { parser->AddToList($1, $2); $$ = $1; }
    ;

server_def:
      server_type server_name '{' server_spec '}'
        { parser->AddService($1, $2, $4.settings, $4.environment); }
    ;

server_type:
      TQD       { $$ = 1; }
    | TQP       { $$ = 2; }
    | TQBROKER  { $$ = 16; }
    | TQFTP     { $$ = 8; }
    | TQWEB     { $$ = 4; }
    | TQDTG     { $$ = 32; }
    | OTHER     { $$ = 128; }
    ;

server_name:
      word  { parser->CheckServiceName($1); $$ = $1; }
    ;

server_spec:
      environment settinglist   { $$.settings = $2; $$.environment = $1; }
    | settinglist environment   { $$.settings = $1; $$.environment = $2; }
    | settinglist environment settinglist
        { ConfigParser::Merge($1, $3); $$.settings = $1; $$.environment = $2; }
    | settinglist               { $$.settings = $1; $$.environment = nullptr; }
    ;

settinglist:
      setting               { $$ = parser->StartList($1); }
    | settinglist setting   { parser->AddToList($1, $2); $$ = $1; }
    ;

setting:
      settingname '=' value { $$ = ConfigEntry{$1, nullptr, $3}; }
    | settingname value     { std::free($2); parser->Fatal("Missing '='"); }
    | word
        {
            char message[256];
            std::snprintf(message, sizeof message, "Unknown setting: %s", $1);
            std::free($1);
            parser->Fatal(message);
        }
    ;

settingname:
      EXECUTE       { $$ = "Execute"; }
    | OWNER         { $$ = "Owner"; }
    | ENABLED       { $$ = "Enabled"; }
    | ARGS          { $$ = "Args"; }
    | UMASK         { $$ = "Umask"; }
    | PREFIX        { $$ = "Prefix"; }
    | PRETTYNAMES   { $$ = "PrettyNames"; }
    | CKPZ          { $$ = "CompressCkp"; }
    | JNLZ          { $$ = "CompressJnl"; }
    ;

variable:
      var '=' value { $$ = ConfigEntry{$1, $1, $3}; }
    ;

var:
      word
    ;

value:
      word
    | STRING
    | PATH
    | NUMBER
    ;

word:
      WORD
    ;

%%

// Bison names the step of reading a token on a line of its own; the trace
// shows it as the head of the line that names the token read, as it always has.
int ConfigTracePrint(FILE* out, const char* format, ...) {
    if (std::strcmp(format, "Reading a token\n") == 0) return std::fputs("Reading a token: ", out);
    va_list args;
    va_start(args, format);
    int n = std::vfprintf(out, format, args);
    va_end(args);
    return n;
}

int ConfigGrammarParse(ConfigParser* parser, void* scanner, int trace) {
    tqcfgdebug = trace;
    return tqcfgparse(parser, scanner);
}
