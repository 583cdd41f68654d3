// FileIOApple: a file with Macintosh fork data, stored as a pair (the data fork at the path and
// an AppleDouble header "%name" beside it) and seen by the caller as one AppleSingle image.
// Held, both files are held in the one directory and judged as entries of their own at each act.
// The object owns both file objects and the stream pieces; one thread at a time.
#pragma once

#include <memory>

#include "support/applefork.h"
#include "support/fileio.h"

class FileIOApple : public FileIO {
public:
    FileIOApple();
    ~FileIOApple() override;

    void Set(const StrPtr& name) override;
    void Set(const StrPtr& name, Error* e) override;

    void Open(int mode, Error* e) override;
    void Write(const char* bytes, int length, Error* e) override;
    int Read(char* buffer, int length, Error* e) override;
    void Close(Error* e) override;

    int Stat() override;
    int64_t ModTime() override;
    int64_t AccessTime() override;
    void Truncate(Error* e) override;
    void Truncate(int64_t length, Error* e) override { (void)length; (void)e; }
    void Unlink(Error* e) override;
    void Rename(FileSys* target, Error* e) override;
    void Chmod(int perm, Error* e) override;
    void ApplyModTime(Error* e) override;
    void SetModTime(int64_t seconds, Error* e) override;
    bool HasMode(int perm) override;

    StrBuf* HeaderPath() { return header.Path(); }
    // "%name": the header file's name beside the data file `name`.
    StrBuf CompanionName(const StrPtr& name) const override;

protected:
    void HoldChanged() override;

private:
    void OpenForRead(Error* e);
    void FeedHeader(Error* e);
    void FeedDataFork(Error* e);
    void WriteHeaderFile(Error* e);

    FileIOBinary data;
    FileIOBinary header;
    std::unique_ptr<AppleSplit> split;
    std::unique_ptr<AppleForkCombine> combine;
    std::unique_ptr<DataFork> dataFork;
    bool isOpen = false;
};
