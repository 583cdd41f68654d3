// AppleSingle/AppleDouble streams: AppleSplit parses an image arriving in pieces and hands each
// entry to the first AppleFork handler that accepts it; DataFork stores the data fork in a file;
// AppleForkCombine rebuilds an image from the entries it is given. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class FileSys;

struct MsgApple {
    static const MessageId BadHeader;      // "Bad AppleSingle/Double header."
    static const MessageId MissingHandler; // "Missing AppleSingle/Double handler."
    static const MessageId Corrupted;      // "AppleSingle/Double corrupted."
    static const MessageId Premature;      // "Premature end of AppleSingle/Double data."
    static const MessageId ReadHeader;     // "Unable to read AppleDouble Header."
    static const MessageId ReadData;       // "Unable to read AppleDouble Data."
    static const MessageId WriteHeader;    // "Unable to write AppleDouble Header."
};

// Receives the entries of an image, one at a time: Begin, Data for the entry's bytes, Done.
class AppleFork {
public:
    virtual ~AppleFork() = default;
    virtual bool Accepts(uint32_t id) = 0;
    virtual void Begin(uint32_t id, Error* e) = 0;
    virtual void Data(const char* bytes, int length, Error* e) = 0;
    virtual void Done(Error* e) = 0;
};

// The data fork (entry 1) written through a file object that the caller owns.
class DataFork : public AppleFork {
public:
    explicit DataFork(FileSys* file) : file(file) {}
    bool Accepts(uint32_t id) override { return id == 1; }
    void Begin(uint32_t id, Error* e) override;
    void Data(const char* bytes, int length, Error* e) override;
    void Done(Error* e) override;

private:
    FileSys* file;
};

class AppleSplit {
public:
    static constexpr int kHeaderSize = 26;
    static constexpr int kDescriptorSize = 12;
    static constexpr int kMaxEntries = 1000;

    // Handlers are not owned; the first registered that accepts an entry gets it.
    void AddHandler(AppleFork* handler) { handlers.push_back(handler); }
    void Write(const char* bytes, int length, Error* e);
    void Done(Error* e);

private:
    struct Entry {
        uint32_t id, offset, length;
    };

    void TakeHeader(Error* e);
    void TakeDescriptors(Error* e);
    void NextEntry(Error* e);
    void Reset();

    enum Step { Header, Descriptors, Between, Inside, Finished };
    std::vector<AppleFork*> handlers;
    StrBuf collected;
    Step step = Header;
    std::vector<Entry> entries;  // in the order of their offsets
    size_t current = 0;
    AppleFork* handler = nullptr;
    int64_t position = 0;  // stream offset of the next byte
    int64_t left = 0;      // bytes of the current entry still to come
};

// Rebuilds an image from the entries given: AppleSingle when a data fork was among them,
// AppleDouble otherwise. Entry data past a small limit goes to a private temporary file.
class AppleForkCombine : public AppleFork {
public:
    static constexpr int kMemoryLimit = 102400;

    AppleForkCombine();
    ~AppleForkCombine() override;
    AppleForkCombine(const AppleForkCombine&) = delete;
    AppleForkCombine& operator=(const AppleForkCombine&) = delete;

    bool Accepts(uint32_t) override { return true; }
    void Begin(uint32_t id, Error* e) override;
    void Data(const char* bytes, int length, Error* e) override;
    void Done(Error* e) override;

    bool HasDataFork() const { return dataForkSeen; }
    // The image, in pieces; 0 at its end.
    int Read(char* buffer, int length, Error* e);

private:
    void Spill(Error* e);
    void WriteSpill(const char* bytes, int length, Error* e);
    void Seal();
    int ReadAt(int64_t at, char* to, int room, Error* e);

    std::vector<char> header;
    int entryCount = 0;
    bool dataForkSeen = false;
    uint32_t entryBytes = 0;
    StrBuf data;
    int spillFd = -1;
    bool sealed = false;
    int64_t readPos = 0;  // offset in the image of the next byte Read gives
};
