// A memory stream that counts the bytes read from it with Read, for tests
// that check what a reader takes from its source.
#pragma once

#include <algorithm>
#include <cstdint>

#include "Streams.h"

namespace tolvane::errorreport::fixtures {

class TCountingMemoryStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    std::int64_t Read(void* buffer, std::int64_t count) override {
        const std::int64_t n = TMemoryStream::Read(buffer, count);
        BytesRead += std::max<std::int64_t>(n, 0);
        return n;
    }
    std::int64_t BytesRead = 0;
};

}  // namespace tolvane::errorreport::fixtures
