// Reads the option transcriptions kept beside the tests: one row per line,
// cells separated by " | " and trimmed of blanks, "#" lines and empty lines
// skipped. A row without the expected number of cells is a test failure.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane::errorreport::testing_tables {

inline std::string TrimBlanks(const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    const auto e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

template <std::size_t N>
std::vector<std::array<std::string, N>> ReadTranscribedTable(const char* text) {
    std::istringstream in(text);
    std::vector<std::array<std::string, N>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        std::size_t start = 0;
        for (;;) {
            const auto bar = line.find(" | ", start);
            cells.push_back(TrimBlanks(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
            if (bar == std::string::npos) break;
            start = bar + 3;
        }
        if (cells.size() != N) {
            ADD_FAILURE() << "bad row: " << line;
            continue;
        }
        std::array<std::string, N> row;
        for (std::size_t i = 0; i < N; ++i) row[i] = std::move(cells[i]);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace tolvane::errorreport::testing_tables
