// Buffered text files whose caller side is UTF-8 while the disk holds another character set:
// FileIOUnicode with a converter that the caller attaches, FileIOUTF16 and FileIOUTF8 with their
// own. The conversion sits between the UTF-8 buffer (where line ends are translated) and the
// disk. The file factory makes these kinds once CharSetApi::Install has registered them. An
// object belongs to one thread at a time.
#pragma once

#include "support/fileiobuffer.h"

class CharSetCvt;

class FileIOUnicode : public FileIOBuffer {
public:
    explicit FileIOUnicode(int lineEnd);
    ~FileIOUnicode() override;

    // Remembers the converter (not owned); a new one starts counting lines at 1 and drops one
    // leading byte-order mark.
    void SetCharSetCvt(CharSetCvt* cvt) override;
    void Set(const StrPtr& name) override;
    void Set(const StrPtr& name, Error* e) override;
    void Open(int mode, Error* e) override;
    void Close(Error* e) override;
    void FlushBuffer(Error* e) override;
    int FillBuffer(Error* e) override;

    // Gives the file factory the classes of the three Unicode kinds.
    static void RegisterKinds();

protected:
    // Every byte is converted on its way from the buffer to disk.
    bool WritesThrough(int) const override { return false; }
    void Attach(CharSetCvt* cvt);
    void TranslationFailed(Error* e);
    // The subclasses' own converter for an open in this mode, and their content set after Set.
    virtual CharSetCvt* MakeOwnConverter(int mode) { (void)mode; return nullptr; }
    virtual void SetOwnCharSet() {}

    CharSetCvt* converter = nullptr;
    CharSetCvt* own = nullptr;  // made at Open by the subclasses, deleted at Close
    ByteBuffer raw;             // file bytes not yet converted (read) or converted bytes (write)
    int rawFill = 0;
};

class FileIOUTF16 : public FileIOUnicode {
public:
    explicit FileIOUTF16(int lineEnd);
    ~FileIOUTF16() override;
    void SetCharSetCvt(CharSetCvt* cvt) override { (void)cvt; }

protected:
    CharSetCvt* MakeOwnConverter(int mode) override;
    void SetOwnCharSet() override;
};

class FileIOUTF8 : public FileIOUnicode {
public:
    explicit FileIOUTF8(int lineEnd);
    ~FileIOUTF8() override;
    void SetCharSetCvt(CharSetCvt* cvt) override { (void)cvt; }

protected:
    CharSetCvt* MakeOwnConverter(int mode) override;
    // 18 (utf8-bom) when filesys.utf8bom is 1, else 1 (utf8).
    void SetOwnCharSet() override;
};
