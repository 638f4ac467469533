#include "text_boundaries.h"

#include <QTextBoundaryFinder>
#include <vector>

namespace galvony::ui {
namespace {

bool line_break_at(const QString& text, qsizetype at, bool paragraphs_only) {
    const QChar c = text[at];
    if (c == u'\n' || c == QChar::ParagraphSeparator) return true;
    // "\r\n" is one break, after the "\n".
    if (c == u'\r') return at + 1 >= text.size() || text[at + 1] != u'\n';
    return !paragraphs_only && c == QChar::LineSeparator;
}

// Where the items of `type` start, by characters, in order, always 0 first. The end of the text is
// among them only where an item can start there: after the last character, and after a final line
// break.
std::vector<int> item_starts(const CodePoints& points, QAccessible::TextBoundaryType type,
                             const std::vector<int>* shown_lines) {
    const QString& text = points.text();
    std::vector<int> starts{0};
    const auto add = [&](int point) {
        if (point > starts.back()) starts.push_back(point);
    };
    switch (type) {
        case QAccessible::CharBoundary:
        case QAccessible::WordBoundary:
        case QAccessible::SentenceBoundary: {
            const auto kind = type == QAccessible::CharBoundary   ? QTextBoundaryFinder::Grapheme
                              : type == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                                  : QTextBoundaryFinder::Sentence;
            QTextBoundaryFinder finder(kind, text);
            int unit = 0;
            int point = 0;
            // Only ever forward, and -1 past the end: this ends for any text.
            for (qsizetype at = finder.toNextBoundary(); at >= 0; at = finder.toNextBoundary()) {
                for (; unit < at; ++point) unit += points.pair_at(unit) ? 2 : 1;
                if (type == QAccessible::CharBoundary || finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem) {
                    add(point);
                }
            }
            break;
        }
        case QAccessible::LineBoundary:
            if (shown_lines) {
                for (const int unit : *shown_lines) add(points.to_points(unit));
                break;
            }
            [[fallthrough]];
        case QAccessible::ParagraphBoundary: {
            int point = 0;
            for (int unit = 0; unit < text.size(); ++point) {
                const bool pair = points.pair_at(unit);
                const bool line_break = !pair && line_break_at(text, unit, type == QAccessible::ParagraphBoundary);
                unit += pair ? 2 : 1;
                if (line_break) add(point + 1);
            }
            break;
        }
        case QAccessible::NoBoundary:
            break;
    }
    return starts;
}

}  // namespace

TextSpan text_item(const QString& text, QAccessible::TextBoundaryType type, int offset, TextItem which,
                   const std::vector<int>* shown_lines) {
    const CodePoints points(text);
    const int count = points.count();
    const std::vector<int> starts = item_starts(points, type, shown_lines);
    // The last start at or before `at`, and the first start after it or else the end.
    const auto start_of = [&](int at) { return *(std::upper_bound(starts.begin(), starts.end(), at) - 1); };
    const auto end_of = [&](int at) {
        const auto next = std::upper_bound(starts.begin(), starts.end(), at);
        return next == starts.end() ? count : *next;
    };
    offset = std::clamp(offset, 0, count);
    switch (which) {
        case TextItem::before: {
            const int start = start_of(offset);
            if (start == 0) return {0, 0};
            return {start_of(start - 1), start};
        }
        case TextItem::at:
            return {start_of(offset), end_of(offset)};
        case TextItem::after: {
            const int end = end_of(offset);
            if (end >= count) return {count, count};
            return {end, end_of(end)};
        }
    }
    return {offset, offset};
}

}  // namespace galvony::ui
