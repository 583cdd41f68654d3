// The converters between UTF-8 and the Unicode forms: UTF-16 and UTF-32 of either byte order
// with or without a byte-order mark, and UTF-8 itself with an optional mark and validation.
// Made by CharSetCvt::MakeConverter; one conversion at a time uses an object.
#pragma once

#include "i18n/charsetcvt.h"
#include "i18n/charsetvalid.h"

// The branch whose converters honour the start of a text (a leading mark is dropped there).
class CharSetCvtFromUTF8 : public CharSetCvt {
public:
    void SkipByteOrderMark() override { atStart = 1; }

protected:
    // At the start of a text: whether cp is the mark to drop. The start ends with the first character.
    bool DropsMark(unsigned cp) {
        if (!atStart) return false;
        atStart = 0;
        return cp == 0xFEFF;
    }
};

// Common state of the UTF-16 and UTF-32 converters of both directions.
class CharSetCvtUTF16 : public CharSetCvtFromUTF8 {
public:
    // order: 1 little-endian, 0 big-endian, -1 no preference (little-endian).
    CharSetCvtUTF16(int order, int writeBom);
    void SkipByteOrderMark() override;

protected:
    // The two directions for code units of `unit` bytes (2 or 4).
    void ToUnits(const char*& src, const char* srcEnd, char*& dst, char* dstEnd, int unit);
    void FromUnits(const char*& src, const char* srcEnd, char*& dst, char* dstEnd, int unit);

    int ExtraState() const override { return fileOrder; }
    void SetExtraState(int state) override { fileOrder = state; }

    int configuredOrder;
    int fileOrder;  // the order in use, switched by a reversed mark at the start of input
    int writeBom;
};

class CharSetCvtUTF816 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;
};

class CharSetCvtUTF168 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;
};

class CharSetCvtUTF832 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;
};

class CharSetCvtUTF328 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;
};

class CharSetCvtUTF8UTF8 : public CharSetCvtFromUTF8 {
public:
    enum { BOM = 1, VALIDATE = 2 };
    // direction 1 towards the named set (writes the mark), -1 from it (validates).
    CharSetCvtUTF8UTF8(int direction, int flags) : direction(direction), flags(flags) {}
    void Convert(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) override;

protected:
    int ExtraState() const override { return validator.State(); }
    void SetExtraState(int state) override { validator.SetState(state); }

private:
    int direction;
    int flags;
    CharSetUTF8Valid validator;
};
