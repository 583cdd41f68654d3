// The fork pair behind one AppleSingle image.
#include "support/fileioapple.h"

#include <algorithm>
#include <cstring>

FileIOApple::FileIOApple() = default;

FileIOApple::~FileIOApple() {
    DetachInterrupt();
    Cleanup();
}

void FileIOApple::Set(const StrPtr& name) {
    StrBuf copy(name);  // terminated, and safe when `name` is this object's own path
    FileIO::Set(copy);
    data.Set(copy);
    const char* text = copy.Text();
    const char* slash = std::strrchr(text, '/');
    int dirLength = slash ? int(slash - text) + 1 : 0;
    StrBuf headerName;
    headerName.Append(text, dirLength);
    headerName << CompanionName(StrPtr(text + dirLength));
    header.Set(headerName);
}

StrBuf FileIOApple::CompanionName(const StrPtr& name) const {
    StrBuf header("%");
    header << name;
    return header;
}

// Where the pair is held, both of its files are: the data file at the entry (and a link's content
// where the hold found it), the header beside it under its own name, never followed.
void FileIOApple::HoldChanged() {
    if (!held) return;
    data.HoldIn(heldDir, heldName, judge);
    if (targetHeld) data.HoldTarget(targetDir, targetName);
    header.HoldIn(heldDir, CompanionName(heldName), judge);
}

void FileIOApple::Set(const StrPtr& name, Error* e) {
    (void)e;
    Set(name);
}

void FileIOApple::Open(int m, Error* e) {
    mode = m;
    split = std::make_unique<AppleSplit>();
    combine = std::make_unique<AppleForkCombine>();
    isOpen = true;
    if (m == FileOpenRead) {
        OpenForRead(e);
        return;
    }
    for (FileIOBinary* f : {&data, &header}) {
        f->SetPerm(perms);
        f->SetType(FileTypeBinary | (type & FileModExec));
        f->SetModTimeToApply(modTime);
    }
    // A temporary name claimed for the pair is the data file's: written through that descriptor.
    int claimed = TakeClaim();
    if (claimed >= 0) data.KeepClaim(claimed);
    dataFork = std::make_unique<DataFork>(&data);
    split->AddHandler(dataFork.get());
    split->AddHandler(combine.get());
}

void FileIOApple::OpenForRead(Error* e) {
    split->AddHandler(combine.get());
    FeedHeader(e);
    if (!e->Test() && !combine->HasDataFork()) FeedDataFork(e);
}

void FileIOApple::FeedHeader(Error* e) {
    Error own;
    header.Open(FileOpenRead, &own);
    if (own.Test()) {
        e->Set(MsgApple::ReadHeader);
        return;
    }
    ByteBuffer block;
    block.Resize(unsigned(BufferSize()));
    for (int n; (n = header.Read(block.data, int(block.length), e)) > 0 && !e->Test();) split->Write(block.data, n, e);
    split->Done(e);
    header.Close(&own);
}

void FileIOApple::FeedDataFork(Error* e) {
    Error own;
    data.Open(FileOpenRead, &own);
    if (own.Test()) {
        e->Set(MsgApple::ReadData);
        return;
    }
    ByteBuffer block;
    block.Resize(unsigned(BufferSize()));
    combine->Begin(1, e);
    for (int n; !e->Test() && (n = data.Read(block.data, int(block.length), e)) > 0;) combine->Data(block.data, n, e);
    combine->Done(e);
    data.Close(&own);
}

void FileIOApple::Write(const char* bytes, int length, Error* e) {
    if (split) split->Write(bytes, length, e);
}

int FileIOApple::Read(char* buffer, int length, Error* e) { return combine ? combine->Read(buffer, length, e) : 0; }

// The header file is written only from a whole image: a cut stream leaves no half header.
void FileIOApple::WriteHeaderFile(Error* e) {
    Error own;
    header.Open(FileOpenWrite, &own);
    if (own.Test()) {
        e->Set(MsgApple::WriteHeader);
        return;
    }
    ByteBuffer block;
    block.Resize(unsigned(BufferSize()));
    for (int n; !e->Test() && (n = combine->Read(block.data, int(block.length), e)) > 0;) header.Write(block.data, n, e);
    header.Close(e);
}

void FileIOApple::Close(Error* e) {
    if (!isOpen) return;
    isOpen = false;
    if (mode != FileOpenRead) {
        split->Done(e);
        if (!e->Test()) WriteHeaderFile(e);
    }
    split.reset();
    combine.reset();
    dataFork.reset();
}

int FileIOApple::Stat() { return data.Stat() | header.Stat(); }

int64_t FileIOApple::ModTime() { return std::max(data.ModTime(), header.ModTime()); }

int64_t FileIOApple::AccessTime() { return std::max(data.AccessTime(), header.AccessTime()); }

void FileIOApple::Truncate(Error* e) {
    data.Truncate(e);
    header.Truncate(e);
}

void FileIOApple::Unlink(Error* e) {
    data.Unlink(e);
    header.Unlink(e);
}

void FileIOApple::Chmod(int perm, Error* e) {
    data.Chmod(perm, e);
    header.Chmod(perm, e);
}

void FileIOApple::ApplyModTime(Error* e) {
    if (modTime) SetModTime(modTime, e);
}

void FileIOApple::SetModTime(int64_t seconds, Error* e) {
    data.SetModTime(seconds, e);
    header.SetModTime(seconds, e);
}

bool FileIOApple::HasMode(int perm) { return data.HasMode(perm) && header.HasMode(perm); }

void FileIOApple::Rename(FileSys* target, Error* e) {
    // A target of another kind still names a pair: its header file lies beside it, in the
    // directory the target is held in when it is.
    FileIOApple names;
    names.ShareHold(target);
    FileIOApple* other = dynamic_cast<FileIOApple*>(target);
    if (!other) other = &names;
    header.Rename(&other->header, e);
    if (!e->Test()) data.Rename(&other->data, e);
    deleteOnClose = 0;
}
