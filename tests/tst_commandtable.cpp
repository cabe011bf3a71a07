/*
 * Checks the command lookup with a row for each valid key and for texts that must match nothing,
 * then the table itself. lookup_data() builds the valid rows by rule, not from commandTable(), so
 * a wrong table entry shows; lookup() runs once for each row.
 */
#include "commands/commandtable.h"

#include <QTest>

using namespace veltrano;

class TestCommandTable : public QObject
{
    Q_OBJECT
private slots:
    void lookup_data();
    void lookup();
    void tableHasEveryRowOnce();
};

void TestCommandTable::lookup_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<bool>("picture");
    QTest::addColumn<QString>("file");

    // Digit 7, for example, must give the picture 7.jpg.
    for (char digit = '0'; digit <= '9'; ++digit)
        QTest::addRow("digit %c", digit)
            << QString(QChar(digit)) << true << true << QStringLiteral("%1.jpg").arg(digit);
    for (char upper = 'A'; upper <= 'Z'; ++upper) {
        // Both cases of a letter must lead to the same file: C and c both to C.jpg.
        const char lower = char(upper - 'A' + 'a');
        // A to F are pictures, the rest sounds: G gives G.wav.
        const bool picture = upper <= 'F';
        // E and F show the pictures of C and D.
        const char fileKey = upper == 'E' ? 'C' : upper == 'F' ? 'D' : upper;
        const QString file = QStringLiteral("%1.%2").arg(fileKey).arg(picture ? "jpg" : "wav");
        QTest::addRow("upper %c", upper) << QString(QChar(upper)) << true << picture << file;
        QTest::addRow("lower %c", lower) << QString(QChar(lower)) << true << picture << file;
    }

    // Stays unread: lookup() returns before it compares the file when nothing should match.
    const QString none;
    QTest::newRow("empty") << QString() << false << false << none;
    QTest::newRow("space") << QStringLiteral(" ") << false << false << none;
    QTest::newRow("two letters") << QStringLiteral("AB") << false << false << none;
    QTest::newRow("leading space") << QStringLiteral(" A") << false << false << none;
    QTest::newRow("trailing space") << QStringLiteral("A ") << false << false << none;
    QTest::newRow("line end") << QStringLiteral("A\r\n") << false << false << none;
    // Both characters are valid keys alone, but a command is exactly one.
    QTest::newRow("two digits") << QStringLiteral("10") << false << false << none;
    QTest::newRow("accented letter") << QStringLiteral("\u00C9") << false << false << none;
    QTest::newRow("latin-1 byte 0xE7") << QString::fromLatin1("\xe7") << false << false << none;
    QTest::newRow("NUL") << QString(QChar(0)) << false << false << none;
    QTest::newRow("punctuation") << QStringLiteral("@") << false << false << none;
    QTest::newRow("fullwidth A") << QStringLiteral("\uFF21") << false << false << none;
}

void TestCommandTable::lookup()
{
    QFETCH(QString, text);
    QFETCH(bool, matches);
    QFETCH(bool, picture);
    QFETCH(QString, file);

    const auto row = lookupCommand(text);
    QCOMPARE(row.has_value(), matches);
    // A missing row was expected here, as the comparison above has passed, and there is nothing to
    // look into.
    if (!row)
        return;
    QCOMPARE(row->action == Action::Picture, picture);
    QCOMPARE(QString::fromLatin1(row->file), file);
}

void TestCommandTable::tableHasEveryRowOnce()
{
    // 36 rows in table order: the digits, then the letters A to Z.
    const auto table = commandTable();
    QCOMPARE(table.size(), std::size_t(36));
    // One string of all keys shows a missing, doubled or misplaced row at once.
    QString keys;
    for (const CommandRow &row : table)
        keys += QChar(row.key);
    QCOMPARE(keys, QStringLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
}

QTEST_GUILESS_MAIN(TestCommandTable)
#include "tst_commandtable.moc"
