#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <cstddef>

namespace galvony::ui {

// The marks of the timeline's ruler: one every `step_s` seconds from 0, `count` of them.
struct RulerMarks {
    double step_s = 1;
    std::size_t count = 0;
};

// The marks for a clip of `duration_s` seconds on lanes `lanes_width` pixels wide, each label's text
// `text_width` pixels wide. The step follows the clip's length (1 s up to 12 s, 2 s up to 32 s, 5 s up
// to 80 s, 10 s up to 160 s, else 30 s) wherever the labels then stand apart; where they would run
// into each other (a clip of hours, or very narrow lanes), the next larger round step that keeps them apart
// is taken, so the ruler never holds more labels than its width can show.
RulerMarks ruler_marks(double duration_s, double lanes_width, double text_width);

// ruler_marks for QML, following its three inputs.
class TimelineRuler : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double duration READ duration WRITE set_duration NOTIFY inputs_changed)
    Q_PROPERTY(double lanes_width READ lanes_width WRITE set_lanes_width NOTIFY inputs_changed)
    Q_PROPERTY(double text_width READ text_width WRITE set_text_width NOTIFY inputs_changed)
    Q_PROPERTY(double step READ step NOTIFY marks_changed)
    Q_PROPERTY(int count READ count NOTIFY marks_changed)

public:
    explicit TimelineRuler(QObject* parent = nullptr) : QObject(parent) {}

    double duration() const { return duration_s_; }
    void set_duration(double seconds);
    double lanes_width() const { return lanes_width_; }
    void set_lanes_width(double width);
    double text_width() const { return text_width_; }
    void set_text_width(double width);

    double step() const { return marks_.step_s; }
    int count() const;

signals:
    void inputs_changed();
    void marks_changed();

private:
    void update(double& input, double value);

    double duration_s_ = 0;
    double lanes_width_ = 0;
    double text_width_ = 0;
    RulerMarks marks_ = ruler_marks(0, 0, 0);
};

}  // namespace galvony::ui
