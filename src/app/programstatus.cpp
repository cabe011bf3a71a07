#include "programstatus.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace veltrano
{

namespace
{

QJsonValue stamped(const QString &what, const QDateTime &at, const QString &name)
{
    if (what.isEmpty())
        return QJsonValue::Null;
    return QJsonObject{{name, what}, {QStringLiteral("at"), at.toString(Qt::ISODate)}};
}

} // namespace

QByteArray statusLine(const ProgramStatus &status)
{
    const QJsonObject object{
        {QStringLiteral("version"), status.version},
        {QStringLiteral("uptime_seconds"), status.uptimeSeconds},
        {QStringLiteral("serial"), QJsonObject{{QStringLiteral("device"), status.serialDevice},
                                               {QStringLiteral("state"), status.serialState}}},
        {QStringLiteral("last_command"),
         stamped(status.lastCommand, status.lastCommandAt, QStringLiteral("text"))},
        {QStringLiteral("last_failure"),
         stamped(status.lastFailure, status.lastFailureAt, QStringLiteral("message"))},
        {QStringLiteral("media_folder"), status.mediaFolder},
        {QStringLiteral("sound_server_reachable"), status.soundServerReachable},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace veltrano
