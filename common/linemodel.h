// A view made of text lines, as the terminal and the HEX listing see it.
//
// Lines hold bytes (8-bit Western ANSI text), never a line break. An empty
// view has no lines. The Qt views implement this on QPlainTextEdit; tests
// and fuzzers use VectorLineModel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

class LineModel {
public:
    virtual ~LineModel() = default;
    virtual int LineCount() const = 0;
    // Line `index`, 0 <= index < LineCount().
    virtual std::string Line(int index) const = 0;
    // Replaces line `index`; index == LineCount() appends instead.
    virtual void ReplaceLine(int index, std::string_view text) = 0;
    virtual void AppendLine(std::string_view text) = 0;
    // Drops the first `count` lines (the oldest), keeping the rest in order.
    virtual void RemoveFirstLines(int count) = 0;
    virtual void Clear() = 0;
};

// Plain in-memory lines.
class VectorLineModel final : public LineModel {
public:
    int LineCount() const override { return static_cast<int>(lines_.size()); }
    std::string Line(int index) const override { return lines_.at(static_cast<size_t>(index)); }
    void ReplaceLine(int index, std::string_view text) override
    {
        if (index == LineCount())
            lines_.emplace_back(text);
        else
            lines_.at(static_cast<size_t>(index)) = std::string(text);
    }
    void AppendLine(std::string_view text) override { lines_.emplace_back(text); }
    void RemoveFirstLines(int count) override
    {
        if (count <= 0)
            return;
        const auto n = std::min(static_cast<size_t>(count), lines_.size());
        lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    void Clear() override { lines_.clear(); }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

} // namespace common
