// Sample conversion for type detection.
#include "i18n/samplecvt.h"

#include <memory>

#include "i18n/charsetcvt.h"
#include "support/strbuf.h"

int ConvertSampleToUtf8(int charSet, const char* in, int length, int roomPerByte, StrBuf* out) {
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(charSet, CharSetApi::UTF_8));
    if (!cvt) return -1;
    // A sample is the start of a file: a byte-order mark there is read (and sets the order), not
    // taken for a character; FE FF read in the default order would be the non-character U+FFFE.
    cvt->SkipByteOrderMark();
    out->Clear();
    int room = length * roomPerByte + 4;
    char* start = out->Alloc(room);
    const char* src = in;
    const char* srcEnd = in + length;
    char* dst = start;
    cvt->Convert(src, srcEnd, dst, start + room);
    out->SetLength(int(dst - start));
    out->Terminate();
    int error = cvt->LastError();
    if (error == CharSetCvt::NOMAPPING) return 1;
    // A sample is cut wherever the sample size falls, often inside a character.
    if (error == CharSetCvt::PARTIALCHAR && srcEnd - src < 4) return 0;
    return src == srcEnd ? 0 : 1;
}
