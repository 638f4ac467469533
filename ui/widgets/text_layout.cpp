#include "text_layout.h"

#include <QFontMetricsF>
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

constexpr QChar k_ellipsis(0x2026);

// The last line a Text item shows when it elides at the right, as it writes it: a line that wraps
// on is cut, together with the next line, to fit with the ellipsis after it; a line that ends at a
// break, or the text's last, gives its last character to the ellipsis and is cut further where that
// does not fit. The item's own layout is not public; the font's elision cuts where it does.
QString elided_line(const QTextLayout& layout, int index, qreal width) {
    const QString& all = layout.text();
    const QTextLine line = layout.lineAt(index);
    const int start = line.textStart();
    const int end = start + line.textLength();
    const QFontMetricsF metrics(layout.font());
    const bool broken = end > start && all[end - 1] == QChar::LineSeparator;
    if (index + 1 < layout.lineCount() && !broken) {
        const QTextLine next = layout.lineAt(index + 1);
        return metrics.elidedText(all.mid(start, next.textStart() + next.textLength() - start), Qt::ElideRight, width);
    }
    QString shown = all.mid(start, end - start);
    if (shown.isEmpty()) return shown;
    shown.back() = k_ellipsis;
    if (metrics.horizontalAdvance(k_ellipsis) + line.naturalTextWidth() >= width) {
        shown = metrics.elidedText(shown, Qt::ElideRight, width);
    }
    return shown;
}

}  // namespace

TextLines::TextLines(const QString& text, const QFont& font, const QTextOption& option, qreal line_width)
    : layout_(text, font), line_width_(line_width) {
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

void TextLines::place_at(QPointF origin) {
    origin_ = origin;
    if (elided_) elided_->shown->place_at(origin + QPointF(0, layout_.lineAt(elided_->line).y()));
}

void TextLines::elide_after(int count) {
    if (count <= 0 || count > layout_.lineCount()) return;
    const QTextLine last = layout_.lineAt(count - 1);
    // Only a text that does not fit is cut.
    if (count == layout_.lineCount() && last.naturalTextWidth() <= line_width_) return;
    const QString& all = layout_.text();
    const int start = last.textStart();
    const QString shown = elided_line(layout_, count - 1, line_width_);
    // What the line keeps of the text ahead of the ellipsis, never half a surrogate pair.
    int kept = 0;
    while (kept < shown.size() && start + kept < all.size() && shown[kept] == all[start + kept]) ++kept;
    if (kept > 0 && all[start + kept - 1].isHighSurrogate()) --kept;
    elided_ = std::make_unique<Elided>(
        Elided{count - 1, start, start + kept,
               std::make_unique<TextLines>(shown, layout_.font(), layout_.textOption(), line_width_)});
    place_at(origin_);
}

std::vector<int> TextLines::starts() const {
    std::vector<int> out;
    for (int i = 0; i < shown_count(); ++i) out.push_back(layout_.lineAt(i).textStart());
    return out;
}

qreal TextLines::height() const {
    qreal all = 0;
    for (int i = 0; i < shown_count(); ++i) {
        all += elided_ && i == elided_->line ? elided_->shown->height() : layout_.lineAt(i).height();
    }
    return all;
}

qreal TextLines::caret_x(int at) const {
    const QTextLine line = layout_.lineForTextPosition(at);
    return (line.isValid() ? line.cursorToX(at) : 0) + origin_.x();
}

QRectF TextLines::box(int from, int to) const {
    if (elided_ && from >= elided_->start) {
        // On the elided line: a character cut away is where the ellipsis is.
        const TextLines& shown = *elided_->shown;
        const int cut = elided_->cut - elided_->start;
        const int at = from - elided_->start;
        return at < cut ? shown.box(at, to - elided_->start) : shown.box(cut, int(shown.layout_.text().size()));
    }
    const QTextLine line = layout_.lineForTextPosition(from);
    if (!line.isValid()) return QRectF(origin_, QSizeF(1, 0));
    qreal left = std::numeric_limits<qreal>::max();
    qreal right = std::numeric_limits<qreal>::lowest();
    // An empty stretch (a cut line with no room for its ellipsis) draws nothing.
    const auto runs = to > from ? layout_.glyphRuns(from, to - from) : QList<QGlyphRun>();
    for (const QGlyphRun& run : runs) {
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
    // The line at the point's height: the last shown one whose top lies above the point.
    int index = 0;
    for (int i = 1; i < shown_count() && layout_.lineAt(i).y() + origin_.y() <= point.y(); ++i) index = i;
    const QTextLine line = layout_.lineAt(index);
    // An elided line holds what it keeps and then, at the ellipsis, the first character cut away.
    const int end = elided_ && index == elided_->line ? std::min(elided_->cut + 1, int(points.text().size()))
                                                      : line.textStart() + line.textLength();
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
    // The item shows as many lines as it counts, the last one elided.
    if (text->property("elide").toInt() == Qt::ElideRight && text->property("truncated").toBool()) {
        lines->elide_after(text->property("lineCount").toInt());
    }
    // The item aligns the block of lines in its height.
    const int vertical = text->property("verticalAlignment").toInt();
    const qreal room = text->height() - lines->height();
    const qreal top = vertical == Qt::AlignVCenter ? room / 2 : vertical == Qt::AlignBottom ? room : 0;
    lines->place_at((text == label ? QPointF() : text->position()) + QPointF(0, top));
    return lines;
}

}  // namespace galvony::ui
