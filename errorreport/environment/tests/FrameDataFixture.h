// Call-frame data (.eh_frame) built record by record for the tests of its
// reader and of the export-table source: common entries with any
// augmentation, descriptions in either pointer form, a terminator, and raw
// bytes for damage. Each record is laid out as GCC's assembler lays it out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::errorreport::framefixture {

inline constexpr std::uint8_t kPcRelSData4 = 0x1B;  // the form GCC gives
inline constexpr std::uint8_t kAbsolute = 0x00;

class TFrameData {
public:
    explicit TFrameData(std::uint32_t sectionRva) : FRva(sectionRva) {}

    std::vector<std::uint8_t> Bytes;

    void Put32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) Bytes.push_back(std::uint8_t(v >> (8 * i)));
    }
    void Put64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) Bytes.push_back(std::uint8_t(v >> (8 * i)));
    }

    // A common entry; its offset. AugmentationData follows the 'z' form's length.
    std::size_t Common(const std::string& augmentation = "zR",
                       const std::vector<std::uint8_t>& augmentationData = {kPcRelSData4}, std::uint8_t version = 1) {
        std::vector<std::uint8_t> body = {0, 0, 0, 0, version};
        body.insert(body.end(), augmentation.begin(), augmentation.end());
        body.push_back(0);
        body.push_back(1);     // code alignment
        body.push_back(0x7C);  // data alignment -4
        if (version == 1) body.push_back(8);
        else body.insert(body.end(), {0x88, 0x00});  // return column 8 as a two-byte LEB
        if (!augmentation.empty() && augmentation[0] == 'z') {
            body.push_back(std::uint8_t(augmentationData.size()));
            body.insert(body.end(), augmentationData.begin(), augmentationData.end());
        }
        body.insert(body.end(), {0x0C, 0x04, 0x04, 0x88, 0x01});  // cfa = esp + 4; eip at cfa - 4
        return Record(body);
    }

    // A description of [Begin, Begin + Size) relative to the image, its
    // start relative to the field.
    void PcRelative(std::size_t common, std::uint32_t begin, std::uint32_t size) {
        const std::uint32_t field = FRva + std::uint32_t(Bytes.size()) + 8;
        Description(common, Le32(begin - field), Le32(size));
    }
    // A description whose start is absolute: the image loaded at Base.
    void Absolute(std::size_t common, std::uint64_t base, std::uint32_t begin, std::uint32_t size, int pointerSize = 4) {
        if (pointerSize == 8) Description(common, Le64(base + begin), Le64(size));
        else Description(common, Le32(std::uint32_t(base + begin)), Le32(size));
    }
    // A description with the given start and range bytes.
    void Description(std::size_t common, const std::vector<std::uint8_t>& start, const std::vector<std::uint8_t>& range) {
        const std::uint32_t id = std::uint32_t(Bytes.size() + 4 - common);
        std::vector<std::uint8_t> body = Le32(id);
        body.insert(body.end(), start.begin(), start.end());
        body.insert(body.end(), range.begin(), range.end());
        body.insert(body.end(), {0x00, 0x41, 0x0E, 0x08});  // no augmentation data; advance 1, cfa + 8
        Record(body);
    }
    void Terminator() { Put32(0); }

    static std::vector<std::uint8_t> Le32(std::uint32_t v) {
        return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    }
    static std::vector<std::uint8_t> Le64(std::uint64_t v) {
        std::vector<std::uint8_t> b = Le32(std::uint32_t(v)), high = Le32(std::uint32_t(v >> 32));
        b.insert(b.end(), high.begin(), high.end());
        return b;
    }

private:
    // Body padded with DW_CFA_nop to a multiple of four, after its length.
    std::size_t Record(std::vector<std::uint8_t> body) {
        while (body.size() % 4) body.push_back(0);
        const std::size_t at = Bytes.size();
        Put32(std::uint32_t(body.size()));
        Bytes.insert(Bytes.end(), body.begin(), body.end());
        return at;
    }

    std::uint32_t FRva;
};

}  // namespace tolvane::errorreport::framefixture
