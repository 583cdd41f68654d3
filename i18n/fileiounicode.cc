// Unicode files. Writes never lose text silently: what was converted before an unmappable
// character is written and the write fails; a text that ends inside a character fails at Close.
// Reads keep a character cut by a refill for the next one.
#include "i18n/fileiounicode.h"

#include <cstring>

#include "i18n/charsetcvt.h"
#include "i18n/msgs.h"
#include "support/error.h"
#include "support/settingstable.h"

FileIOUnicode::FileIOUnicode(int lineEnd) : FileIOBuffer(lineEnd) {
    raw.Resize(unsigned(BufferSize()));
    type = FileTypeUnicode;
}

FileIOUnicode::~FileIOUnicode() {
    Cleanup();
    delete own;
}

void FileIOUnicode::Attach(CharSetCvt* cvt) {
    converter = cvt;
    if (!cvt) return;
    cvt->ResetCnt();
    cvt->SkipByteOrderMark();
}

void FileIOUnicode::SetCharSetCvt(CharSetCvt* cvt) { Attach(cvt); }

void FileIOUnicode::Set(const StrPtr& name) {
    FileIOBuffer::Set(name);
    SetOwnCharSet();
}

void FileIOUnicode::Set(const StrPtr& name, Error* e) {
    FileIOBuffer::Set(name, e);
    SetOwnCharSet();
}

void FileIOUnicode::Open(int m, Error* e) {
    rawFill = 0;
    delete own;
    own = MakeOwnConverter(m);
    FileIOBuffer::Open(m, e);
    if (own) Attach(own);
}

void FileIOUnicode::TranslationFailed(Error* e) {
    e->Set(MsgI18n::TranslationFailed) << converter->LineCnt() << path;
}

void FileIOUnicode::FlushBuffer(Error* e) {
    if (!converter) {
        FileIOBuffer::FlushBuffer(e);
        return;
    }
    const char* src = buffer.data;
    const char* end = buffer.data + pending;
    // The raw buffer may hold less than the converted text (UTF-8 to UTF-16 doubles ASCII):
    // convert and write until the pending text is used up or ends inside a character.
    while (src < end) {
        converter->ClearError();
        char* dst = raw.data;
        converter->Convert(src, end, dst, raw.data + raw.length);
        int produced = int(dst - raw.data);
        if (produced > 0) WriteRaw(raw.data, produced, e);
        if (e->Test()) break;
        if (converter->LastError() == CharSetCvt::NOMAPPING) {
            TranslationFailed(e);
            break;
        }
        if (converter->LastError() == CharSetCvt::PARTIALCHAR && produced == 0) break;
    }
    // A cut character stays pending for the next write; after a failure nothing does.
    pending = e->Test() ? 0 : int(end - src);
    if (pending) std::memmove(buffer.data, src, size_t(pending));
}

int FileIOUnicode::FillBuffer(Error* e) {
    if (!converter) return FileIOBuffer::FillBuffer(e);
    readPos = unread = 0;
    for (;;) {
        int ask = int(raw.length) - rawFill;
        int got = ask > 0 ? FileIOCompress::Read(raw.data + rawFill, ask, e) : 0;
        if (got < 0 || e->Test()) return -1;
        rawFill += got;
        if (rawFill == 0) return 0;
        const bool atEnd = got < ask;

        const char* src = raw.data;
        char* dst = buffer.data;
        converter->ClearError();
        converter->Convert(src, raw.data + rawFill, dst, buffer.data + buffer.length);
        int produced = int(dst - buffer.data);
        int room = int(buffer.length) - produced;
        int err = converter->LastError();

        rawFill = int(raw.data + rawFill - src);
        if (rawFill) std::memmove(raw.data, src, size_t(rawFill));
        if (err == CharSetCvt::NOMAPPING || (err == CharSetCvt::PARTIALCHAR && atEnd && room > 3)) {
            TranslationFailed(e);
            return -1;
        }
        if (produced > 0) {
            unread = produced;
            return produced;
        }
        if (atEnd && rawFill == 0) return 0;
        // Only a byte-order mark, or a character cut by the read: read on.
    }
}

void FileIOUnicode::Close(Error* e) {
    if (converter) {
        FlushBuffer(e);
        if (!e->Test() && pending > 0) {
            e->Set(MsgI18n::PartialChar);
            TranslationFailed(e);
            pending = 0;
        }
    }
    FileIOBuffer::Close(e);
    rawFill = 0;
    converter = nullptr;
    delete own;
    own = nullptr;
}

// --- FileIOUTF16 -----------------------------------------------------------------------

FileIOUTF16::FileIOUTF16(int lineEnd) : FileIOUnicode(lineEnd) {
    type = FileTypeUtf16;
    SetOwnCharSet();
}

FileIOUTF16::~FileIOUTF16() { Cleanup(); }

void FileIOUTF16::SetOwnCharSet() { contentCharSet = CharSetApi::UTF_16_BOM; }

// Little-endian unless the file's mark says otherwise; a written file starts with a mark.
CharSetCvt* FileIOUTF16::MakeOwnConverter(int m) {
    if (m == FileOpenRead) return CharSetCvt::MakeConverter(CharSetApi::UTF_16_BOM, CharSetApi::UTF_8);
    return CharSetCvt::MakeConverter(CharSetApi::UTF_8, CharSetApi::UTF_16_BOM);
}

// --- FileIOUTF8 ------------------------------------------------------------------------

FileIOUTF8::FileIOUTF8(int lineEnd) : FileIOUnicode(lineEnd) {
    type = FileTypeUtf8;
    SetOwnCharSet();
}

FileIOUTF8::~FileIOUTF8() { Cleanup(); }

void FileIOUTF8::SetOwnCharSet() {
    contentCharSet = SettingsTable::Value(TuneFilesysUtf8bom) == 1 ? CharSetApi::UTF_8_BOM : CharSetApi::UTF_8;
}

// Reading validates (and drops a mark); writing copies, after a mark for utf8-bom.
CharSetCvt* FileIOUTF8::MakeOwnConverter(int m) {
    if (m == FileOpenRead) return CharSetCvt::MakeConverter(CharSetApi::UTF_8_BOM, CharSetApi::UTF_8);
    if (contentCharSet == CharSetApi::UTF_8_BOM) return CharSetCvt::MakeConverter(CharSetApi::UTF_8, CharSetApi::UTF_8_BOM);
    return CharSetCvt::MakeConverter(CharSetApi::UTF_8, CharSetApi::UTF_8);
}

// --- Registration ----------------------------------------------------------------------

namespace {

FileSys* MakeUnicode(int lineEnd) { return new FileIOUnicode(lineEnd); }
FileSys* MakeUtf16(int lineEnd) { return new FileIOUTF16(lineEnd); }
FileSys* MakeUtf8(int lineEnd) { return new FileIOUTF8(lineEnd); }

}  // namespace

void FileIOUnicode::RegisterKinds() {
    FileSys::RegisterKind(FileTypeUnicode, MakeUnicode);
    FileSys::RegisterKind(FileTypeUtf16, MakeUtf16);
    FileSys::RegisterKind(FileTypeUtf8, MakeUtf8);
}
