// Dialog-template units to pixels for a widget's font (Windows' rule: a horizontal unit is
// a quarter of the font's average character width, a vertical unit an eighth of its height).
#pragma once
#include <QFontMetrics>
#include <QRect>
#include <QWidget>

namespace ostrel {

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font) {
        QFontMetrics fm(font);
        const QString sample = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        baseX_ = (fm.horizontalAdvance(sample) / 26 + 1) / 2;
        baseY_ = fm.height();
        if (baseX_ < 1) baseX_ = 1;
        if (baseY_ < 1) baseY_ = 1;
    }
    int x(int dlu) const { return (dlu * baseX_ + 2) / 4; }
    int y(int dlu) const { return (dlu * baseY_ + 4) / 8; }
    // A template rectangle (left, top, width, height): its edges are converted, as the
    // dialog manager does, so controls that meet in units meet in pixels too.
    QRect rect(int x0, int y0, int w, int h) const {
        return QRect(x(x0), y(y0), x(x0 + w) - x(x0), y(y0 + h) - y(y0));
    }
    int baseX() const { return baseX_; }
    int baseY() const { return baseY_; }

private:
    int baseX_ = 6;
    int baseY_ = 13;
};

}  // namespace ostrel
