/*
 * Picks the console's two fonts from the installed families. Both functions run a preference list
 * through the same search, then set size and style hint on a fresh QFont; the byte-list font also
 * asks for fixed pitch.
 */
#include "ui/console_font.h"

#include <QFontDatabase>
#include <QStringList>

namespace ostrel {
namespace {

// The outer loop runs over the wanted names, so the list's order decides and not the database's.
// Returns the installed spelling, or empty if nothing fits.
QString FirstInstalled(const QStringList& wanted) {
    const QStringList families = QFontDatabase::families();
    for (const QString& w : wanted) {
        for (const QString& f : families) {
            if (f.compare(w, Qt::CaseInsensitive) == 0) return f;
        }
    }
    // Any face that can write Chinese.
    for (const QString& f : families) {
        if (QFontDatabase::writingSystems(f).contains(QFontDatabase::SimplifiedChinese)) return f;
    }
    return QString();
}

}  // namespace

QFont ConsoleFont() {
    // Searched once, on the first call; an empty result leaves the default family in place.
    static const QString family = FirstInstalled({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                                                  QStringLiteral("Noto Sans SC"), QStringLiteral("Source Han Sans SC"),
                                                  QStringLiteral("AR PL UMing CN")});
    QFont f;
    if (!family.isEmpty()) f.setFamily(family);
    f.setPointSize(9);
    f.setStyleHint(QFont::SansSerif);
    return f;
}

QFont ConsoleFixedFont() {
    static const QString family =
        FirstInstalled({QStringLiteral("WenQuanYi Micro Hei Mono"), QStringLiteral("DejaVu Sans Mono"),
                        QStringLiteral("Noto Sans Mono CJK SC"), QStringLiteral("Liberation Mono")});
    QFont f;
    if (!family.isEmpty()) f.setFamily(family);
    f.setPointSize(9);
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    return f;
}

}  // namespace ostrel
