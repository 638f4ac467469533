#include "text_layout.h"

#include <QGlyphRun>
#include <QQuickItem>
#include <QTextLine>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace galvony::ui {
namespace {

// Text.renderType's value for the platform's own glyphs.
constexpr int k_native_rendering = 1;

bool design_metrics(const QQuickItem* text) { return text->property("renderType").toInt() != k_native_rendering; }

}  // namespace

TextLines::TextLines(const QString& text, const QFont& font, const QTextOption& option, qreal line_width)
    : layout_(text, font) {
    layout_.setTextOption(option);
    layout_.beginLayout();
    qreal y = 0;
    // Each line takes at least one character, so this ends for any width.
    for (QTextLine line = layout_.createLine(); line.isValid(); line = layout_.createLine()) {
        line.setLineWidth(line_width > 0 ? line_width : FLT_MAX);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout_.endLayout();
}

std::vector<int> TextLines::starts() const {
    std::vector<int> out;
    for (int i = 0; i < layout_.lineCount(); ++i) out.push_back(layout_.lineAt(i).textStart());
    return out;
}

qreal TextLines::height() const {
    qreal all = 0;
    for (int i = 0; i < layout_.lineCount(); ++i) all += layout_.lineAt(i).height();
    return all;
}

qreal TextLines::caret_x(int at) const {
    const QTextLine line = layout_.lineForTextPosition(at);
    return (line.isValid() ? line.cursorToX(at) : 0) + origin_.x();
}

QRectF TextLines::box(int from, int to) const {
    const QTextLine line = layout_.lineForTextPosition(from);
    if (!line.isValid()) return QRectF(origin_, QSizeF(1, 0));
    qreal left = std::numeric_limits<qreal>::max();
    qreal right = std::numeric_limits<qreal>::lowest();
    for (const QGlyphRun& run : layout_.glyphRuns(from, to - from)) {
        left = std::min(left, run.boundingRect().left());
        right = std::max(right, run.boundingRect().right());
    }
    // Nothing drawn (a control character, the space a line wrapped at): where the caret stands
    // before it.
    if (left > right) left = right = line.cursorToX(from);
    return QRectF(left, line.y(), std::max(right - left, 1.0), line.height()).translated(origin_);
}

int TextLines::character_at(const CodePoints& points, QPointF point) const {
    if (points.count() == 0 || layout_.lineCount() == 0) return -1;
    // The line at the point's height: the last one whose top lies above the point.
    QTextLine line = layout_.lineAt(0);
    for (int i = 1; i < layout_.lineCount() && layout_.lineAt(i).y() + origin_.y() <= point.y(); ++i) {
        line = layout_.lineAt(i);
    }
    const int end = line.textStart() + line.textLength();
    int nearest = -1;
    qreal nearest_distance = std::numeric_limits<qreal>::max();
    for (int from = line.textStart(), offset = points.to_points(from); from < end; ++offset) {
        const int to = from + (points.pair_at(from) ? 2 : 1);
        const QRectF shown = box(from, to);
        if (shown.left() <= point.x() && point.x() < shown.right()) return offset;
        const qreal distance = std::min(std::abs(point.x() - shown.left()), std::abs(point.x() - shown.right()));
        if (distance < nearest_distance) {
            nearest = offset;
            nearest_distance = distance;
        }
        from = to;
    }
    // The empty line after a final line break: that break.
    return nearest >= 0 ? nearest : points.count() - 1;
}

std::unique_ptr<TextLines> input_line(QQuickItem* input) {
    const QString shown = input->property("displayText").toString();
    QTextOption option;
    option.setTextDirection(shown.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    option.setWrapMode(QTextOption::NoWrap);
    option.setUseDesignMetrics(design_metrics(input));
    auto line = std::make_unique<TextLines>(shown, input->property("font").value<QFont>(), option, input->width());
    QRectF start;
    QMetaObject::invokeMethod(input, "positionToRectangle", Q_RETURN_ARG(QRectF, start), Q_ARG(int, 0));
    line->place_at(QPointF(start.x() - line->caret_x(0), 0));
    return line;
}

std::unique_ptr<TextLines> label_lines(QQuickItem* label) {
    auto* text = label->findChild<QQuickItem*>(QStringLiteral("TextLabelText"), Qt::FindDirectChildrenOnly);
    if (!text) text = label;
    // A plain text's line breaks are line separators to the layout, one unit for one.
    QString shown = text->property("text").toString();
    shown.replace(u'\n', QChar::LineSeparator);
    QTextOption option;
    option.setAlignment(Qt::Alignment(text->property("effectiveHorizontalAlignment").toInt()));
    option.setWrapMode(QTextOption::WrapMode(text->property("wrapMode").toInt()));
    option.setUseDesignMetrics(design_metrics(text));
    auto lines = std::make_unique<TextLines>(shown, text->property("font").value<QFont>(), option, text->width());
    // The item aligns the block of lines in its height.
    const int vertical = text->property("verticalAlignment").toInt();
    const qreal room = text->height() - lines->height();
    const qreal top = vertical == Qt::AlignVCenter ? room / 2 : vertical == Qt::AlignBottom ? room : 0;
    lines->place_at((text == label ? QPointF() : text->position()) + QPointF(0, top));
    return lines;
}

}  // namespace galvony::ui
