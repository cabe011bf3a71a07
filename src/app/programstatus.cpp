#include "programstatus.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace veltrano
{

namespace
{

// An empty `what` alone decides for null. The time is written as handed in, without conversion, so
// UTC output needs a UTC `at`.
QJsonValue stamped(const QString &what, const QDateTime &at, const QString &name)
{
    if (what.isEmpty())
        return QJsonValue::Null;
    return QJsonObject{{name, what}, {QStringLiteral("at"), at.toString(Qt::ISODate)}};
}

QJsonValue lastCommand(const ProgramStatus &status)
{
    QJsonValue command = stamped(status.lastCommand, status.lastCommandAt, QStringLiteral("text"));
    if (command.isObject()) {
        // toObject() gives a copy, so the extended object has to be assigned back.
        QJsonObject withSource = command.toObject();
        withSource.insert(QStringLiteral("source"), status.lastCommandSource);
        command = withSource;
    }
    return command;
}

// The next opening or closing, in UTC as the other times are.
QJsonValue changeAt(bool applies, const QDateTime &at)
{
    if (!applies || !at.isValid())
        return QJsonValue::Null;
    return at.toUTC().toString(Qt::ISODate);
}

} // namespace

QByteArray statusLine(const ProgramStatus &status)
{
    QJsonObject object{
        {QStringLiteral("version"), status.version},
        {QStringLiteral("uptime_seconds"), status.uptimeSeconds},
        {QStringLiteral("serial"), QJsonObject{{QStringLiteral("device"), status.serialDevice},
                                               {QStringLiteral("state"), status.serialState}}},
        {QStringLiteral("last_command"), lastCommand(status)},
        {QStringLiteral("last_failure"),
         stamped(status.lastFailure, status.lastFailureAt, QStringLiteral("message"))},
        {QStringLiteral("media_folder"), status.mediaFolder},
        {QStringLiteral("sound_server_reachable"), status.soundServerReachable},
        {QStringLiteral("open"), status.open},
        {QStringLiteral("opens_at"), changeAt(!status.open, status.nextChange)},
        {QStringLiteral("closes_at"), changeAt(status.open, status.nextChange)},
    };
    // Only where it is named, so that the line is otherwise as it was.
    if (!status.name.isEmpty())
        object.insert(QStringLiteral("name"), status.name);
    // Only where a show file runs: without one the line is as it always was.
    if (!status.showState.isEmpty())
        object.insert(QStringLiteral("show"), status.showState);
    // Only while a clip plays, for the same reason.
    if (!status.clip.isEmpty())
        object.insert(QStringLiteral("clip"), status.clip);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace veltrano
