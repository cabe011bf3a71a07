#include "serial/linesettings.h"

#include <QTest>

using namespace veltrano;

class TestLineSettings : public QObject
{
    Q_OBJECT
private slots:
    void good_data();
    void good();
    void malformed_data();
    void malformed();
};

void TestLineSettings::good_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("stopBits");

    QTest::newRow("the program's own")
        << "9600,N,8,1" << 9600 << int(QSerialPort::NoParity) << 8 << int(QSerialPort::OneStop);
    QTest::newRow("even, 7 bits, 2 stop")
        << "19200,E,7,2" << 19200 << int(QSerialPort::EvenParity) << 7 << int(QSerialPort::TwoStop);
    QTest::newRow("odd") << "115200,O,8,1" << 115200 << int(QSerialPort::OddParity) << 8
                         << int(QSerialPort::OneStop);
    QTest::newRow("mark, 5 bits") << "300,M,5,1" << 300 << int(QSerialPort::MarkParity) << 5
                                  << int(QSerialPort::OneStop);
    QTest::newRow("space, 6 bits")
        << "1200,S,6,2" << 1200 << int(QSerialPort::SpaceParity) << 6 << int(QSerialPort::TwoStop);
    QTest::newRow("lower-case parity")
        << "9600,n,8,1" << 9600 << int(QSerialPort::NoParity) << 8 << int(QSerialPort::OneStop);
}

void TestLineSettings::good()
{
    QFETCH(QString, text);
    QFETCH(int, speed);
    QFETCH(int, parity);
    QFETCH(int, dataBits);
    QFETCH(int, stopBits);

    const auto parsed = parseLineSettings(text);
    QVERIFY2(parsed, qPrintable(parsed ? QString() : parsed.error()));
    const LineSettings settings = *parsed;
    QCOMPARE(settings.speed, speed);
    QCOMPARE(int(settings.parity), parity);
    QCOMPARE(int(settings.dataBits), dataBits);
    QCOMPARE(int(settings.stopBits), stopBits);
}

void TestLineSettings::malformed_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("says");

    QTest::newRow("empty") << ""
                           << "expected speed,parity,data bits,stop bits";
    QTest::newRow("three fields") << "9600,N,8"
                                  << "expected speed,parity,data bits,stop bits";
    QTest::newRow("five fields") << "9600,N,8,1,1"
                                 << "expected speed,parity,data bits,stop bits";
    QTest::newRow("speed not a number") << "fast,N,8,1"
                                        << "speed \"fast\" is not a number";
    QTest::newRow("speed zero") << "0,N,8,1"
                                << "speed 0 is not supported";
    QTest::newRow("speed negative") << "-9600,N,8,1"
                                    << "speed -9600 is not supported";
    QTest::newRow("unknown parity") << "9600,X,8,1"
                                    << "unknown parity letter \"X\"";
    QTest::newRow("parity word") << "9600,None,8,1"
                                 << "unknown parity letter \"None\"";
    QTest::newRow("data bits not a number") << "9600,N,eight,1"
                                            << "data bits \"eight\" is not a number";
    QTest::newRow("9 data bits") << "9600,N,9,1"
                                 << "9 data bits are not supported";
    QTest::newRow("4 data bits") << "9600,N,4,1"
                                 << "4 data bits are not supported";
    QTest::newRow("3 stop bits") << "9600,N,8,3"
                                 << "3 stop bits are not supported";
    QTest::newRow("1.5 stop bits") << "9600,N,8,1.5"
                                   << "1.5 stop bits are not supported";
    QTest::newRow("spaces") << "9600, N, 8, 1"
                            << "unknown parity letter \" N\"";
}

void TestLineSettings::malformed()
{
    QFETCH(QString, text);
    QFETCH(QString, says);

    const auto parsed = parseLineSettings(text);
    QVERIFY2(!parsed, "a malformed text was accepted");
    const QString *error = &parsed.error();
    QVERIFY2(error->contains(says), qPrintable(*error));
    QVERIFY2(error->contains(QStringLiteral("\"%1\"").arg(text)), qPrintable(*error));
}

QTEST_GUILESS_MAIN(TestLineSettings)
#include "tst_linesettings.moc"
