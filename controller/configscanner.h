// The generated configuration scanner and grammar as ConfigParser drives them:
// one scanner per parse, one input buffer per file being read. Internal to
// ConfigParser; single-threaded.
#pragma once

#include <cstdio>

class ConfigParser;

// A scanner whose actions report to `parser`; null when memory ran out.
void* ConfigScannerCreate(ConfigParser* parser);
void ConfigScannerDestroy(void* scanner);
// A buffer reading `file`, not yet current.
void* ConfigScannerNewBuffer(void* scanner, FILE* file);
void ConfigScannerSwitch(void* scanner, void* buffer);
void ConfigScannerDeleteBuffer(void* scanner, void* buffer);
// The generated parser: 0 after a complete parse (errors end the process).
// With `trace` it writes its state machine trace to standard error.
int ConfigGrammarParse(ConfigParser* parser, void* scanner, int trace);
