// The runtime's byte streams: the stream base with its all-or-nothing
// reads and writes, a memory stream and a file stream. Bitmap persistence,
// the compression streams, text files and archives all read and write
// through TStream. Streams are runtime objects (TObject): a stream passes
// itself to its events as their sender.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "Exception.h"
#include "TObject.h"

namespace tolvane {

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
    TOLVANE_CLASS(TStream, TObject)

public:
    // Bytes actually read or written.
    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
    std::int64_t Position() { return Seek(0, soCurrent); }
    std::int64_t Size();
    // Cuts or extends the stream to NewSize bytes; the position stays where
    // it was, or moves to the new end when that is before it. A stream that
    // cannot change its size keeps it.
    virtual void SetSize(std::int64_t newSize);
    // All or nothing: "Stream read error" / "Stream write error".
    void ReadBuffer(void* buffer, std::int64_t count);
    void WriteBuffer(const void* buffer, std::int64_t count);
};

class TMemoryStream : public TStream {
    TOLVANE_CLASS(TMemoryStream, TStream)

public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string bytes) : FBytes(std::move(bytes)) {}
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    void SetSize(std::int64_t newSize) override;
    const std::string& Bytes() const { return FBytes; }

private:
    std::string FBytes;
    std::int64_t FPosition = 0;
};

enum TFileMode { fmOpenRead, fmCreate };

class TFileStream : public TStream {
    TOLVANE_CLASS(TFileStream, TStream)

public:
    // Raises EFOpenError when the file cannot be opened or created.
    TFileStream(const std::string& fileName, TFileMode mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    // Raises EWriteError "Stream write error" when the file cannot change size.
    void SetSize(std::int64_t newSize) override;

private:
    std::FILE* FFile = nullptr;
};

}  // namespace tolvane
