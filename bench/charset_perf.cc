// Conversion to UTF-8 of 50 MB of code page 932 and of UTF-16LE text, read through a Unicode
// file object, against iconv on the same files. Usage: charset_perf [directory] (default /tmp).
// Prints one line per set and, last, "ratio: X": our total time divided by iconv's.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "i18n/charsetcvt.h"
#include "support/error.h"
#include "support/filesys.h"

namespace {

constexpr size_t kTotal = 50u << 20;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Fail(const char* what, const Error& e) {
    StrBuf text;
    e.Format(&text);
    std::fprintf(stderr, "%s: %s\n", what, text.Text());
    std::exit(1);
}

// kTotal bytes (whole lines) of mixed Japanese and ASCII text in the set `id`.
void MakeFile(int id, const std::string& path) {
    const std::string line =
        "日本語のテキストと ASCII text 12345, ｶﾀｶﾅ and 漢字を混ぜた行です。①Ⅱ㈱ 終わり\n";
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(CharSetApi::UTF_8, id));
    int len = 0;
    const char* encoded = cvt->ConvertOwned(line.data(), int(line.size()), &len);
    if (!encoded) {
        std::fprintf(stderr, "sample does not convert to %s\n", CharSetApi::Name(id));
        std::exit(1);
    }
    std::string block;
    while (block.size() < (1u << 20)) block.append(encoded, size_t(len));
    FILE* f = std::fopen(path.c_str(), "wb");
    for (size_t done = 0; done < kTotal; done += block.size()) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
}

// Reads the file as UTF-8 through a Unicode file object and writes it to /dev/null.
double Ours(int id, const std::string& path) {
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(id, CharSetApi::UTF_8));
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeUnicode));
    f->Set(StrPtr(path.c_str()));
    int null = ::open("/dev/null", O_WRONLY);
    std::vector<char> buf(65536);
    Error e;
    auto start = std::chrono::steady_clock::now();
    f->Open(FileOpenRead, &e);
    f->SetCharSetCvt(cvt.get());
    for (int n; (n = f->Read(buf.data(), int(buf.size()), &e)) > 0;)
        if (::write(null, buf.data(), size_t(n)) != n) break;
    f->Close(&e);
    double t = Seconds(start);
    ::close(null);
    if (e.Test()) Fail("read", e);
    return t;
}

double Shell(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    struct Row { int id; const char* iconvName; } rows[] = {
        {CharSetApi::SHIFTJIS, "CP932"}, {CharSetApi::UTF_16_LE, "UTF-16LE"},
    };
    double ours = 0, theirs = 0;
    for (const Row& r : rows) {
        std::string path = dir + "/tq-charset-perf." + std::to_string(getpid());
        MakeFile(r.id, path);
        double o = Ours(r.id, path);
        double i = Shell("iconv -f " + std::string(r.iconvName) + " -t UTF-8 " + path + " >/dev/null");
        ::unlink(path.c_str());
        std::printf("%-10s ours %.3f s, iconv %.3f s, ratio %.2f\n", r.iconvName, o, i, o / i);
        ours += o;
        theirs += i;
    }
    std::printf("ratio: %.2f\n", ours / theirs);
    return 0;
}
