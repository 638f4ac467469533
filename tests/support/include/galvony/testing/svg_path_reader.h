/*
 * Walks SVG path text from left to right and turns it into polygons and a bounding box. read()
 * picks the command letters and lets segment() take each command's arguments, turn them into
 * absolute coordinates and hand them to line(), cubic() or arc(). Those three pass their points
 * through point(), which feeds both the box and the outline. The current point, the subpath start
 * and the last cubic control point carry over from one command to the next, so the order of
 * updates matters. A reader serves one read(), since neither its position nor its results are
 * reset.
 */
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace galvony::testing {

// Starts inside out, with left at +infinity and right at -infinity, so the first point added sets
// all four sides.
struct PathBox {
    double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
    void add(double x, double y) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
};

// A strict reader of SVG path data (the grammar of the SVG 1.1 path attribute) that returns the
// bounds of the drawn outline, curves and arcs sampled, or an error that says where it stopped.
class PathReader {
public:
    using Polygon = std::vector<std::pair<double, double>>;

    // Keeps only a view, so the characters must outlive the reader's last read().
    explicit PathReader(std::string_view text) : text_(text) {}

    // After a read, the outline it sampled: one polygon per subpath, each implicitly closed.
    const std::vector<Polygon>& outline() const { return outline_; }

    std::optional<PathBox> read(std::string& error) {
        skip_space();
        if (pos_ == text_.size() || (text_[pos_] != 'M' && text_[pos_] != 'm')) {
            error = "does not begin with a move";
            return std::nullopt;
        }
        char command = 0;
        while (true) {
            skip_space();
            if (pos_ == text_.size()) {
                break;
            }
            // Without a new letter the previous command repeats with the next numbers. In "M0 0 10
            // 0 10 10z" the M takes 0 0 and becomes L, which then draws to 10 0 and to 10 10.
            if (std::isalpha(static_cast<unsigned char>(text_[pos_]))) {
                command = text_[pos_++];
                if (std::string_view("MmZzLlHhVvCcSsQqTtAa").find(command) == std::string_view::npos) {
                    error = "unknown command at " + std::to_string(pos_ - 1);
                    return std::nullopt;
                }
                // Closing takes no numbers and adds no point; it only moves the current point back
                // to the subpath's start, from which a relative command then counts.
                if (command == 'Z' || command == 'z') {
                    x_ = start_x_;
                    y_ = start_y_;
                    // Drawing on without a move starts a new subpath at the same point.
                    closed_ = true;
                    continue;
                }
            } else if (command == 0 || command == 'Z' || command == 'z') {
                error = "numbers without a command at " + std::to_string(pos_);
                return std::nullopt;
            }
            if (!segment(command)) {
                error = "bad arguments for '" + std::string(1, command) + "' at " + std::to_string(pos_);
                return std::nullopt;
            }
            // Further coordinate pairs after a move are lines.
            if (command == 'M') {
                command = 'L';
            } else if (command == 'm') {
                command = 'l';
            }
        }
        return box_;
    }

private:
    // Commas count as blanks, so "1,2" and "1 2" read alike.
    void skip_space() {
        while (pos_ < text_.size() && (std::isspace(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == ',')) {
            ++pos_;
        }
    }

    // Stops at the first character that cannot continue the number, so packed data splits as SVG
    // intends: "1-2" gives 1 and -2, and "0.5.5" gives 0.5 and .5. Without any digit it steps back
    // to where the number began and returns nothing.
    std::optional<double> number() {
        skip_space();
        const std::size_t begin = pos_;
        if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) {
            ++pos_;
        }
        std::size_t digits = 0;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_, ++digits;
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
                ++pos_, ++digits;
            }
        }
        if (digits == 0) {
            pos_ = begin;
            return std::nullopt;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) {
                ++pos_;
            }
            // An exponent mark must be followed by digits, so "1e" is refused and not read as 1.
            if (pos_ == text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
                return std::nullopt;
            }
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
                ++pos_;
            }
        }
        // strtod needs a terminated string, which a slice of the view is not, hence the copy.
        return std::strtod(std::string(text_.substr(begin, pos_ - begin)).c_str(), nullptr);
    }

    // The grammar lets a flag run into what follows ("0 00-4.8"), but Qt Quick's path reader, which
    // draws the marks in the window, takes such a run for one number and draws a different shape.
    std::optional<bool> flag() {
        skip_space();
        if (pos_ < text_.size() && (text_[pos_] == '0' || text_[pos_] == '1')) {
            const bool set = text_[pos_++] == '1';
            // In "00-4.8" the first 0 is followed by a digit and the flag is refused; in "0-4.8"
            // the sign ends the flag and it is accepted.
            if (pos_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.')) {
                return std::nullopt;
            }
            return set;
        }
        return std::nullopt;
    }

    // Opens the new polygon only when something is drawn after a close, so a final z leaves no
    // extra polygon behind. The polygon begins with the subpath's start, which the sampled points
    // themselves do not include.
    void point(double x, double y) {
        if (closed_ || outline_.empty()) {
            outline_.push_back({{start_x_, start_y_}});
            closed_ = false;
        }
        box_.add(x, y);
        outline_.back().emplace_back(x, y);
    }

    // Samples 64 steps from the current point, skipping t = 0 because that point is already in the
    // outline. The box follows the curve and not its control points: from 0,0 with controls 0,10
    // and 10,10 to 10,0, step 32 gives 5,7.5, so bottom is 7.5 and not 10.
    void cubic(double x1, double y1, double x2, double y2, double x3, double y3) {
        for (int i = 1; i <= 64; ++i) {
            const double t = i / 64.0, u = 1 - t;
            point(u * u * u * x_ + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x3,
                  u * u * u * y_ + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y3);
        }
        last_control_x_ = x2;
        last_control_y_ = y2;
        // Moved only after the loop, since each sample is computed from the old current point.
        x_ = x3;
        y_ = y3;
    }

    void line(double x, double y) {
        point(x, y);
        x_ = x;
        y_ = y;
    }

    void arc(double rx, double ry, double degrees, bool large, bool sweep, double x, double y) {
        rx = std::abs(rx);
        ry = std::abs(ry);
        if (rx == 0 || ry == 0) {
            line(x, y);
            return;
        }
        // Endpoint to centre form, as the SVG implementation notes give it.
        const double phi = degrees * std::numbers::pi / 180, c = std::cos(phi), s = std::sin(phi);
        const double dx = (x_ - x) / 2, dy = (y_ - y) / 2;
        const double x1 = c * dx + s * dy, y1 = -s * dx + c * dy;
        const double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
        // Radii too short to span the endpoints grow by the same factor until they just do. From
        // 0,0 to 4,0 with radii of 1, lambda is 4, so both become 2 and the centre lands at 2,0.
        if (lambda > 1) {
            rx *= std::sqrt(lambda);
            ry *= std::sqrt(lambda);
        }
        const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
        const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
        // After such growth num is about zero, and rounding can push it below; the clamp keeps the
        // square root from giving NaN.
        double k = std::sqrt(std::max(0.0, num / den));
        // Two ellipses usually fit the endpoints, with centres on opposite sides of the chord; the
        // sign chooses the one that matches both flags.
        if (large == sweep) {
            k = -k;
        }
        const double cx1 = k * rx * y1 / ry, cy1 = -k * ry * x1 / rx;
        const double cx = c * cx1 - s * cy1 + (x_ + x) / 2, cy = s * cx1 + c * cy1 + (y_ + y) / 2;
        const double a0 = std::atan2((y1 - cy1) / ry, (x1 - cx1) / rx);
        double sweep_angle = std::atan2((-y1 - cy1) / ry, (-x1 - cx1) / rx) - a0;
        // The difference of two atan2 results may run the wrong way round, so a full turn is added
        // or taken off. In the example above with sweep set, -pi becomes pi.
        if (sweep && sweep_angle < 0) {
            sweep_angle += 2 * std::numbers::pi;
        } else if (!sweep && sweep_angle > 0) {
            sweep_angle -= 2 * std::numbers::pi;
        }
        for (int i = 1; i <= 64; ++i) {
            const double a = a0 + sweep_angle * i / 64;
            point(cx + rx * std::cos(a) * c - ry * std::sin(a) * s, cy + rx * std::cos(a) * s + ry * std::sin(a) * c);
        }
        // Takes the endpoint as given and not the last sample, so rounding does not build up over
        // relative commands.
        x_ = x;
        y_ = y;
    }

    bool segment(char command) {
        const bool relative = std::islower(static_cast<unsigned char>(command));
        // Relative coordinates count from the point before the command, also for control points:
        // every pair of one C is offset by the same ox, oy.
        const double ox = relative ? x_ : 0, oy = relative ? y_ : 0;
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(command)));
        double v[7];
        const auto take = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const auto value = number();
                if (!value) {
                    return false;
                }
                v[i] = *value;
            }
            return true;
        };
        // Must be read before previous_ is overwritten, or every S would appear to follow an S.
        const bool smooth_after_cubic = previous_ == 'C' || previous_ == 'S';
        previous_ = upper;
        switch (upper) {
            case 'M':
                if (!take(2)) return false;
                // The start moves together with the current point, because a later z returns to
                // it.
                x_ = start_x_ = ox + v[0];
                y_ = start_y_ = oy + v[1];
                box_.add(x_, y_);
                outline_.push_back({{x_, y_}});
                closed_ = false;
                return true;
            case 'L':
                if (!take(2)) return false;
                line(ox + v[0], oy + v[1]);
                return true;
            case 'H':
                if (!take(1)) return false;
                line(ox + v[0], y_);
                return true;
            case 'V':
                if (!take(1)) return false;
                line(x_, (relative ? y_ : 0) + v[0]);
                return true;
            case 'C':
                if (!take(6)) return false;
                cubic(ox + v[0], oy + v[1], ox + v[2], oy + v[3], ox + v[4], oy + v[5]);
                return true;
            case 'S': {
                if (!take(4)) return false;
                // Mirrors the last control point through the current point: with the current x at
                // 10 and the control at 8, the new control is at 12. After anything but a cubic,
                // the current point itself is used.
                const double x1 = smooth_after_cubic ? 2 * x_ - last_control_x_ : x_;
                const double y1 = smooth_after_cubic ? 2 * y_ - last_control_y_ : y_;
                cubic(x1, y1, ox + v[0], oy + v[1], ox + v[2], oy + v[3]);
                return true;
            }
            case 'Q':
                if (!take(4)) return false;
                // A quadratic as the cubic with the same shape.
                cubic(x_ + 2.0 / 3 * (ox + v[0] - x_), y_ + 2.0 / 3 * (oy + v[1] - y_),
                      ox + v[2] + 2.0 / 3 * (ox + v[0] - ox - v[2]), oy + v[3] + 2.0 / 3 * (oy + v[1] - oy - v[3]),
                      ox + v[2], oy + v[3]);
                return true;
            case 'T':
                if (!take(2)) return false;
                line(ox + v[0], oy + v[1]);
                return true;
            case 'A': {
                if (!take(3)) return false;
                const auto large = flag();
                // Left empty when the first flag failed, so the one test below covers both flags.
                const auto sweep = large ? flag() : std::nullopt;
                if (!sweep) return false;
                double end[2];
                for (double& e : end) {
                    const auto value = number();
                    if (!value) return false;
                    e = *value;
                }
                arc(v[0], v[1], v[2], *large, *sweep, ox + end[0], oy + end[1]);
                return true;
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    // All absolute, whatever the case of the commands that set them.
    double x_ = 0, y_ = 0, start_x_ = 0, start_y_ = 0, last_control_x_ = 0, last_control_y_ = 0;
    char previous_ = 0;
    // Set by a close, cleared by a move or by the next drawn point.
    bool closed_ = false;
    PathBox box_;
    std::vector<Polygon> outline_;
};

}  // namespace galvony::testing
