#pragma once

#include <QFont>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTextLayout>
#include <QTextOption>
#include <memory>
#include <vector>

#include "text_boundaries.h"

class QQuickItem;

namespace galvony::ui {

// A text laid out in lines the way Qt Quick's text items lay theirs out, which they do not make
// public: in their font and text options, each line `line_width` wide (no limit at 0 or less), the
// lines stacked from the origin down. Offsets are the text's UTF-16 units; places are in the
// coordinates of the item that shows the text.
class TextLines {
public:
    TextLines(const QString& text, const QFont& font, const QTextOption& option, qreal line_width);
    TextLines(const TextLines&) = delete;
    TextLines& operator=(const TextLines&) = delete;

    // Where the item shows the first line's start.
    void place_at(QPointF origin);
    // Shows the first `count` lines only, the last of them cut short and ended with an ellipsis as a
    // Text item's right elision cuts it. The characters cut away then share the ellipsis's box, and
    // the last shown line runs to the text's end.
    void elide_after(int count);
    // Where each shown line starts, in order.
    std::vector<int> starts() const;
    // The height of the shown lines together.
    qreal height() const;
    // Where the caret stands before the unit `at`, across its line.
    qreal caret_x(int at) const;
    // Where the units `from` up to `to` (one character) are drawn: from the left to the right edge
    // of their glyphs, at least 1 wide, and from the top to the bottom of their line. A right-to-left
    // or mixed text puts characters where their run's direction says, so a box is the span its
    // glyphs cover, not the stretch between two caret positions.
    QRectF box(int from, int to) const;
    // The character, counted in `points` (this text's characters), whose box holds the point, else
    // the nearest one on the line at the point's height; -1 for an empty text.
    int character_at(const CodePoints& points, QPointF point) const;

private:
    // The last shown line as the elision writes it: the text from `start` up to `cut` and then the
    // ellipsis, laid out on a line of its own.
    struct Elided {
        int line = 0;
        int start = 0;
        int cut = 0;
        std::unique_ptr<TextLines> shown;
    };

    int shown_count() const { return elided_ ? elided_->line + 1 : layout_.lineCount(); }

    QTextLayout layout_;
    qreal line_width_;
    QPointF origin_;
    std::unique_ptr<Elided> elided_;
};

// A text input's one line as the input lays it out: its shown text (a password's mask) in its font
// and direction, placed by the input's own caret at the start.
std::unique_ptr<TextLines> input_line(QQuickItem* input);
// A TextLabel's lines as its Text item lays them out at its width and wrapping, elided as it elides
// them, placed as the item aligns them, in the label's coordinates.
std::unique_ptr<TextLines> label_lines(QQuickItem* label);

}  // namespace galvony::ui
