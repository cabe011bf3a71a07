/*
 * Turns a text of four comma-separated fields into line settings. The fields are checked from left
 * to right and the first bad one ends the work, with a message that quotes the whole text.
 */
#include "linesettings.h"

#include <QMap>
#include <QStringList>

namespace veltrano
{

Expected<LineSettings> parseLineSettings(const QString &text)
{
    // Empty fields are kept: "9600,,8,1" still has four and fails at the parity letter instead.
    const QStringList fields = text.split(QLatin1Char(','));
    if (fields.size() != 4)
        return unexpected(
            QStringLiteral("\"%1\": expected speed,parity,data bits,stop bits").arg(text));

    LineSettings settings;
    bool ok = false;
    const int speed = fields[0].toInt(&ok);
    // A number too large for an int fails here too, not only text without digits.
    if (!ok)
        return unexpected(
            QStringLiteral("\"%1\": speed \"%2\" is not a number").arg(text, fields[0]));
    if (speed <= 0)
        return unexpected(QStringLiteral("\"%1\": speed %2 is not supported").arg(text, fields[0]));
    settings.speed = speed;

    static const QMap<QString, QSerialPort::Parity> parities{
        {QStringLiteral("N"), QSerialPort::NoParity},
        {QStringLiteral("E"), QSerialPort::EvenParity},
        {QStringLiteral("O"), QSerialPort::OddParity},
        {QStringLiteral("M"), QSerialPort::MarkParity},
        {QStringLiteral("S"), QSerialPort::SpaceParity},
    };
    // Small letters are taken as well, so "9600,e,8,1" gives even parity; the message below quotes
    // the letter as typed.
    const auto parity = parities.constFind(fields[1].toUpper());
    if (parity == parities.constEnd())
        return unexpected(
            QStringLiteral("\"%1\": unknown parity letter \"%2\"").arg(text, fields[1]));
    settings.parity = *parity;

    const int dataBits = fields[2].toInt(&ok);
    if (!ok)
        return unexpected(
            QStringLiteral("\"%1\": data bits \"%2\" is not a number").arg(text, fields[2]));
    // Checked before the cast below, which takes any number: the enum's values are the bit counts
    // themselves, 5 to 8.
    if (dataBits < 5 || dataBits > 8)
        return unexpected(
            QStringLiteral("\"%1\": %2 data bits are not supported (5 to 8)").arg(text, fields[2]));
    settings.dataBits = QSerialPort::DataBits(dataBits);

    // Compared as text, so "1.5" or "01" is refused.
    if (fields[3] == QLatin1String("1"))
        settings.stopBits = QSerialPort::OneStop;
    else if (fields[3] == QLatin1String("2"))
        settings.stopBits = QSerialPort::TwoStop;
    else
        return unexpected(
            QStringLiteral("\"%1\": %2 stop bits are not supported (1 or 2)").arg(text, fields[3]));
    return settings;
}

} // namespace veltrano
