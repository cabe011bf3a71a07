#include "network/cuelanguage.h"
#include "network/oscpacket.h"

#include <QtEndian>
#include <QTest>

using namespace veltrano;

namespace
{

// OSC's bytes written out by hand: a string ends in NUL and is padded with
// NULs to a multiple of 4 bytes; numbers are big-endian.
QByteArray str(const QByteArray &text)
{
    QByteArray padded = text + '\0';
    while (padded.size() % 4 != 0)
        padded += '\0';
    return padded;
}

QByteArray i32(qint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray f32(float value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray bundle(const QByteArrayList &elements)
{
    QByteArray bytes = str("#bundle") + QByteArray(7, '\0') + '\1'; // time tag: immediately
    for (const QByteArray &element : elements)
        bytes += i32(qint32(element.size())) + element;
    return bytes;
}

QByteArray nested(int depth)
{
    QByteArray inner = str("/veltrano/cue") + str(",s") + str("7");
    for (int i = 0; i < depth; ++i)
        inner = bundle({inner});
    return inner;
}

// A message as "address types arg arg...", an argument without text as "-".
QStringList described(const OscPacket &packet)
{
    QStringList messages;
    for (const OscMessage &message : packet.messages) {
        QStringList words{QString::fromUtf8(message.address)};
        QString types;
        for (const OscArgument &argument : message.arguments) {
            types += QLatin1Char(argument.type);
            words << (argument.hasText ? argument.text : QStringLiteral("-"));
        }
        words.insert(1, types);
        messages << words.join(QLatin1Char(' '));
    }
    return messages;
}

} // namespace

class TestOscPacket : public QObject
{
    Q_OBJECT
private slots:
    void readsMessagesAndBundles_data();
    void readsMessagesAndBundles();
    void writesMessagesOfStrings();
    void cuesRequestsAndAnswers_data();
    void cuesRequestsAndAnswers();
};

void TestOscPacket::readsMessagesAndBundles_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("fault"); // a part of it; empty: none

    QTest::newRow("a string") << str("/veltrano/cue") + str(",s") + str("7")
                              << QStringList{"/veltrano/cue s 7"} << "";
    QTest::newRow("no argument") << str("/veltrano/cue/8") + str(",")
                                 << QStringList{"/veltrano/cue/8 "} << "";
    QTest::newRow("an int and a float")
        << str("/a") + str(",if") + i32(-7) + f32(7.5F) << QStringList{"/a if -7 7.5"} << "";
    QTest::newRow("a whole float has no decimals")
        << str("/a") + str(",f") + f32(8.0F) << QStringList{"/a f 8"} << "";
    QTest::newRow("UTF-8 string") << str("/a") + str(",s") + str("caf\xc3\xa9")
                                  << QStringList{QString::fromUtf8("/a s caf\xc3\xa9")} << "";
    QTest::newRow("a blob has no text")
        << str("/a") + str(",b") + i32(3) + QByteArray("xyz\0", 4) << QStringList{"/a b -"} << "";
    QTest::newRow("true, false, nil")
        << str("/a") + str(",TFN") << QStringList{"/a TFN - - -"} << "";
    QTest::newRow("a bundle of three, in order")
        << bundle({str("/veltrano/cue") + str(",s") + str("7"), str("/veltrano/cue/8") + str(","),
                   str("/veltrano/status") + str(",")})
        << QStringList{"/veltrano/cue s 7", "/veltrano/cue/8 ", "/veltrano/status "} << "";
    QTest::newRow("a bundle in a bundle")
        << bundle({str("/a") + str(","), bundle({str("/b") + str(",")}), str("/c") + str(",")})
        << QStringList{"/a ", "/b ", "/c "} << "";
    QTest::newRow("an empty bundle") << bundle({}) << QStringList{} << "";
    QTest::newRow("8 bundles deep") << nested(8) << QStringList{"/veltrano/cue s 7"} << "";

    QTest::newRow("9 bundles deep") << nested(9) << QStringList{} << "nested more than 8 deep";
    QTest::newRow("1000 bundles deep") << nested(1000) << QStringList{} << "nested more than";
    QTest::newRow("empty") << QByteArray() << QStringList{} << "neither a message nor a bundle";
    QTest::newRow("text, not OSC")
        << QByteArray("7\r\n") << QStringList{} << "neither a message nor a bundle";
    QTest::newRow("a type tag string without its comma")
        << str("/veltrano/cue") + str("s") + str("7") << QStringList{} << "not an OSC message";
    QTest::newRow("an address without its padding") << QByteArray("/veltrano/cue\0,s\0\0"
                                                                  "7\0\0\0",
                                                                  20)
                                                    << QStringList{} << "not an OSC message";
    QTest::newRow("an address without its end")
        << QByteArray("/veltrano/cue") << QStringList{} << "not an OSC message";
    QTest::newRow("a string argument missing")
        << str("/veltrano/cue") + str(",s") << QStringList{} << "not an OSC message";
    QTest::newRow("an int cut short")
        << str("/a") + str(",i") + QByteArray(2, '\0') << QStringList{} << "not an OSC message";
    QTest::newRow("a blob of 2 GiB announced in 8 bytes")
        << str("/a") + str(",b") + i32(0x7fffffff) + QByteArray(4, 'x') << QStringList{}
        << "not an OSC message";
    QTest::newRow("an unknown type")
        << str("/a") + str(",Z") << QStringList{} << "not an OSC message";
    QTest::newRow("a bundle without its time tag")
        << str("#bundle") << QStringList{} << "without its time tag";
    QTest::newRow("a bundle element whose size lies")
        << bundle({str("/a") + str(",")}).replace(16, 4, i32(400)) << QStringList{}
        << "a bundle element of 400 bytes where 8 are left";
    QTest::newRow("a bundle element of a negative size")
        << bundle({str("/a") + str(",")}).replace(16, 4, i32(-8)) << QStringList{}
        << "a bundle element of -8 bytes";
    QTest::newRow("a bundle whose second element is bad keeps the first")
        << bundle({str("/a") + str(","), QByteArray("junk")}) << QStringList{"/a "}
        << "neither a message nor a bundle";
}

void TestOscPacket::readsMessagesAndBundles()
{
    QFETCH(QByteArray, packet);
    QFETCH(QStringList, messages);
    QFETCH(QString, fault);

    const OscPacket read = readOscPacket(packet);
    QCOMPARE(described(read), messages);
    if (fault.isEmpty())
        QCOMPARE(read.fault, QString());
    else
        QVERIFY2(read.fault.contains(fault), qPrintable(read.fault));
}

void TestOscPacket::writesMessagesOfStrings()
{
    QCOMPARE(oscMessage("/veltrano/ok", {"7"}), str("/veltrano/ok") + str(",s") + str("7"));
    QCOMPARE(oscMessage("/veltrano/error", {"5", "file not found"}),
             str("/veltrano/error") + str(",ss") + str("5") + str("file not found"));
    QCOMPARE(oscMessage("/veltrano/ok", {QString::fromUtf8("\xc3\xa9")}),
             str("/veltrano/ok") + str(",s") + str("\xc3\xa9"));
    // What is written reads back as it was.
    QCOMPARE(described(readOscPacket(oscMessage("/x", {"a b", ""}))), QStringList{"/x ss a b "});

    // The answers, as the address table says.
    const OscCues osc(16);
    QCOMPARE(osc.answer("7", {true, {}}), str("/veltrano/ok") + str(",s") + str("7"));
    QCOMPARE(osc.answer("5", {false, "file not found"}),
             str("/veltrano/error") + str(",ss") + str("5") + str("file not found"));
    QCOMPARE(osc.status(R"({"a":1})"), str("/veltrano/status") + str(",s") + str(R"({"a":1})"));
}

void TestOscPacket::cuesRequestsAndAnswers_data()
{
    // What each request of a packet asks, as "cue TEXT", "status", or
    // "refused" with the answer's arguments.
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QStringList>("requests");

    const auto msg = [](const QByteArray &address, const QByteArray &types,
                        const QByteArray &arguments = {}) {
        return str(address) + str("," + types) + arguments;
    };
    QTest::newRow("a string") << msg("/veltrano/cue", "s", str("7")) << QStringList{"cue 7"};
    QTest::newRow("an int") << msg("/veltrano/cue", "i", i32(7)) << QStringList{"cue 7"};
    QTest::newRow("a float") << msg("/veltrano/cue", "f", f32(7)) << QStringList{"cue 7"};
    QTest::newRow("a symbol") << msg("/veltrano/cue", "S", str("G")) << QStringList{"cue G"};
    QTest::newRow("in the address") << msg("/veltrano/cue/8", "") << QStringList{"cue 8"};
    QTest::newRow("a longer text in the address")
        << msg("/veltrano/cue/hello", "") << QStringList{"cue hello"};
    QTest::newRow("status") << msg("/veltrano/status", "") << QStringList{"status"};
    QTest::newRow("a bundle, in order")
        << bundle({msg("/veltrano/cue", "s", str("7")), msg("/veltrano/cue/8", ""),
                   msg("/veltrano/cue", "i", i32(9))})
        << QStringList{"cue 7", "cue 8", "cue 9"};
    QTest::newRow("an unknown address") << msg("/veltrano/play", "s", str("7"))
                                        << QStringList{"refused /veltrano/play|unknown address"};
    QTest::newRow("the cue's address with a letter more")
        << msg("/veltrano/cues", "s", str("7"))
        << QStringList{"refused /veltrano/cues|unknown address"};
    QTest::newRow("no argument")
        << msg("/veltrano/cue", "")
        << QStringList{"refused /veltrano/cue|/veltrano/cue takes one argument: a string or a "
                       "number"};
    QTest::newRow("two arguments")
        << msg("/veltrano/cue", "ss", str("7") + str("8"))
        << QStringList{"refused /veltrano/cue|/veltrano/cue takes one argument: a string or a "
                       "number"};
    QTest::newRow("a blob") << msg("/veltrano/cue", "b", i32(1) + QByteArray("7\0\0\0", 4))
                            << QStringList{"refused /veltrano/cue|/veltrano/cue takes one "
                                           "argument: a string or a number"};
    QTest::newRow("an empty string")
        << msg("/veltrano/cue", "s", str("")) << QStringList{"refused /veltrano/cue|an empty cue"};
    QTest::newRow("an argument after a cue in the address")
        << msg("/veltrano/cue/8", "s", str("7"))
        << QStringList{"refused /veltrano/cue/8|a cue in the address takes no argument"};
    QTest::newRow("a cue longer than a text may be")
        << msg("/veltrano/cue", "s", str(QByteArray(17, 'x')))
        << QStringList{"refused " + QString(17, 'x') + "|a cue of more than 16 bytes"};
    QTest::newRow("a packet that cannot be read") << QByteArray("junk") << QStringList{};
}

void TestOscPacket::cuesRequestsAndAnswers()
{
    QFETCH(QByteArray, packet);
    QFETCH(QStringList, requests);

    const OscCues osc(16);
    QString fault;
    QStringList read;
    for (const CueRequest &request : osc.read(packet, &fault)) {
        switch (request.kind) {
        case CueRequest::Kind::Cue:
            read << "cue " + request.text;
            break;
        case CueRequest::Kind::Status:
            read << QStringLiteral("status");
            break;
        case CueRequest::Kind::Refused: {
            const OscPacket answer = readOscPacket(request.answer);
            QCOMPARE(answer.messages.size(), std::size_t(1));
            QCOMPARE(answer.messages.front().address, QByteArray("/veltrano/error"));
            QStringList arguments;
            for (const OscArgument &argument : answer.messages.front().arguments)
                arguments << argument.text;
            read << "refused " + arguments.join(QLatin1Char('|'));
            break;
        }
        }
    }
    QCOMPARE(read, requests);
    QCOMPARE(fault.isEmpty(), !requests.isEmpty());
}

QTEST_APPLESS_MAIN(TestOscPacket)
#include "tst_oscpacket.moc"
