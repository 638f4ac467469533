#pragma once

#include <QAccessible>
#include <QString>
#include <algorithm>
#include <vector>

namespace galvony::ui {

// Offsets into a text by characters (code points), which is how AT-SPI counts, and by the UTF-16
// units that QString and Qt Quick's items count. An offset inside a surrogate pair counts the pair
// as begun, so it moves forward past it.
class CodePoints {
public:
    explicit CodePoints(QString text) : text_(std::move(text)) {}

    const QString& text() const { return text_; }
    int count() const { return to_points(int(text_.size())); }
    // -1 (a tool's "the end" or "none") stays -1; any other offset is limited to the text.
    int to_units(int points) const {
        if (points < 0) return -1;
        int units = 0;
        for (int seen = 0; seen < points && units < text_.size(); ++seen) units += pair_at(units) ? 2 : 1;
        return units;
    }
    int to_points(int units) const {
        if (units < 0) return -1;
        units = std::min(units, int(text_.size()));
        int points = 0;
        for (int at = 0; at < units; at += pair_at(at) ? 2 : 1) ++points;
        return points;
    }
    // The characters from `start` up to `end`, limited to the text; an `end` below 0 is the end.
    QString mid(int start, int end) const {
        const int all = count();
        start = std::clamp(start, 0, all);
        end = end < 0 ? all : std::clamp(end, start, all);
        const int from = to_units(start);
        return text_.mid(from, to_units(end) - from);
    }
    // Whether a surrogate pair starts at the UTF-16 offset `at`.
    bool pair_at(int at) const {
        return at + 1 < text_.size() && text_[at].isHighSurrogate() && text_[at + 1].isLowSurrogate();
    }

private:
    QString text_;
};

// A stretch of a text by characters, from `start` up to `end`.
struct TextSpan {
    int start = 0;
    int end = 0;
    bool operator==(const TextSpan&) const = default;
};

// Which item an assistive tool asks for: the one before the item at its offset, that one, or the
// one after it.
enum class TextItem { before, at, after };

// The item of `text` of one kind around the character `offset`. Items are read as AT-SPI's "start"
// boundaries read them: an item runs from where one starts to where the next starts, so a word
// takes the spaces after it and a line its line break, and an offset between two words belongs to
// the word before it. A character is what the user sees as one (a base and its marks); lines and
// paragraphs end at line breaks, and so do lines unless `shown_lines` says where the lines as
// shown start (by UTF-16 units: a wrapped text's lines as laid out); with no boundary the whole
// text is the one item. The item at the end of the text is the last one (for characters, nothing);
// there is nothing before the first item nor after the last, which answers an empty span at that
// edge. An offset beyond the text is its end, one below 0 its start. Every answer takes one pass
// over the text.
TextSpan text_item(const QString& text, QAccessible::TextBoundaryType type, int offset, TextItem which,
                   const std::vector<int>* shown_lines = nullptr);

}  // namespace galvony::ui
