/*
 * Defines the logging categories and turns a list of part names into the text of Qt filter rules
 * that switch those categories' debug lines on, the two tied together by nothing but the spelling
 * of the names.
 */
#include "logparts.h"

namespace veltrano
{

Q_LOGGING_CATEGORY(lcClips, "veltrano.clips", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSound, "veltrano.sound", QtWarningMsg)
Q_LOGGING_CATEGORY(lcShow, "veltrano.show", QtWarningMsg)
Q_LOGGING_CATEGORY(lcDispatch, "veltrano.dispatch", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPictures, "veltrano.pictures", QtWarningMsg)
Q_LOGGING_CATEGORY(lcFades, "veltrano.fades", QtWarningMsg)
Q_LOGGING_CATEGORY(lcWeb, "veltrano.web", QtWarningMsg)
Q_LOGGING_CATEGORY(lcNetwork, "veltrano.network", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSerial, "veltrano.serial", QtWarningMsg)
Q_LOGGING_CATEGORY(lcHours, "veltrano.hours", QtWarningMsg)
Q_LOGGING_CATEGORY(lcGpio, "veltrano.gpio", QtWarningMsg)
Q_LOGGING_CATEGORY(lcDisplay, "veltrano.display", QtWarningMsg)
Q_LOGGING_CATEGORY(lcWindow, "veltrano.window", QtWarningMsg)

QStringList debugPartNames()
{
    // Each name must be the end of a category's name above, since debugRules() builds
    // "veltrano.NAME.debug" from it; a misspelt one would give a rule that matches nothing.
    return {QStringLiteral("clips"),    QStringLiteral("sound"),    QStringLiteral("show"),
            QStringLiteral("dispatch"), QStringLiteral("pictures"), QStringLiteral("fades"),
            QStringLiteral("web"),      QStringLiteral("network"),  QStringLiteral("serial"),
            QStringLiteral("hours"),    QStringLiteral("gpio"),     QStringLiteral("display"),
            QStringLiteral("window")};
}

DebugRules debugRules(const QStringList &parts)
{
    DebugRules made;
    const QStringList known = debugPartNames();
    for (const QString &part : parts) {
        // " Sound" becomes "sound" here and gives the line "veltrano.sound.debug=true".
        const QString name = part.trimmed().toLower();
        if (name.isEmpty())
            continue;
        if (name == QLatin1String("all")) {
            for (const QString &each : known)
                made.rules += QStringLiteral("veltrano.%1.debug=true\n").arg(each);
        } else if (known.contains(name)) {
            made.rules += QStringLiteral("veltrano.%1.debug=true\n").arg(name);
        } else if (made.unknown.isEmpty()) {
            // Kept in the case it was typed, and only the first; the loop goes on, so known parts
            // after it still get their rules.
            made.unknown = part.trimmed();
        }
    }
    return made;
}

} // namespace veltrano
