/*
 * Checks how HttpReader turns the bytes of a connection into requests or refusals, and how
 * HttpRequest finds a cookie and a form field. Bytes go in by append() and come out by next(),
 * whose result has three cases: a request, a refusal status other than 0, or neither while bytes
 * are still missing. One test feeds the reader all bytes at once, another one by one. The last
 * fills an HttpRequest by hand, so cookie() and form() are tested apart from the reader.
 */
#include "web/httprequest.h"

#include <QTest>

using namespace veltrano;

class TestHttpRequest : public QObject
{
    Q_OBJECT
private slots:
    void aRequestIsReadOrRefused_data();
    void aRequestIsReadOrRefused();
    void requestsComeOneAfterAnotherHoweverTheBytesCome();
    void cookiesAndFormFields_data();
    void cookiesAndFormFields();
};

// Bytes of a connection against what is read of them: "METHOD PATH
// body=BODY" (with the query's fields and a header asked for), or the
// refusal's status.
void TestHttpRequest::aRequestIsReadOrRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("read");
    QTest::addColumn<int>("refusal");
    // This ends its own line but not the head: a row adds another line end for that, and "not
    // whole yet" leaves it out.
    const QByteArray host = "Host: exhibit\r\n";
    QTest::newRow("a GET") << QByteArray("GET / HTTP/1.1\r\n" + host + "\r\n")
                           << "GET / body=" << 0;
    QTest::newRow("a query, decoded")
        << QByteArray("GET /state?after=12&x=a%20b HTTP/1.1\r\n" + host + "\r\n")
        << "GET /state after=12 x=a b body=" << 0;
    QTest::newRow("a POST with its body")
        << QByteArray("POST /cue HTTP/1.1\r\n" + host + "Content-Length: 6\r\n\r\ntext=3")
        << "POST /cue body=text=3" << 0;
    QTest::newRow("bare line ends")
        << QByteArray("GET /login HTTP/1.0\n\n") << "GET /login body=" << 0;
    QTest::newRow("not whole yet") << QByteArray("GET / HTTP/1.1\r\n" + host) << "" << 0;
    // Five of the ten bytes promised are there, so next() must give neither a request nor a
    // refusal.
    QTest::newRow("a body not whole yet")
        << QByteArray("POST /cue HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\ntext=") << ""
        << 0;
    QTest::newRow("no request line") << QByteArray("hello\r\n\r\n") << "" << 400;
    QTest::newRow("HTTP/2 spoken as text")
        << QByteArray("GET / HTTP/2.0\r\n" + host + "\r\n") << "" << 400;
    QTest::newRow("no host in HTTP/1.1") << QByteArray("GET / HTTP/1.1\r\n\r\n") << "" << 400;
    QTest::newRow("a header that is no header")
        << QByteArray("GET / HTTP/1.1\r\n" + host + "no colon here\r\n\r\n") << "" << 400;
    // By the first length the body is "t", by the second "text=3", so it would be unclear where
    // the next request starts.
    QTest::newRow("two lengths: smuggled")
        << QByteArray("POST /cue HTTP/1.1\r\n" + host +
                      "Content-Length: 1\r\nContent-Length: 6\r\n\r\ntext=3")
        << "" << 400;
    QTest::newRow("chunked") << QByteArray(
                                    "POST /cue HTTP/1.1\r\n" + host +
                                    "Transfer-Encoding: chunked\r\n\r\n6\r\ntext=3\r\n0\r\n\r\n")
                             << "" << 400;
    QTest::newRow("a length of words")
        << QByteArray("POST /cue HTTP/1.1\r\n" + host + "Content-Length: six\r\n\r\n") << "" << 400;
    QTest::newRow("a POST of no length")
        << QByteArray("POST /cue HTTP/1.1\r\n" + host + "\r\ntext=3") << "" << 411;
    // No byte of the body is sent: the refusal has to come from the announced length alone.
    QTest::newRow("a body too long")
        << QByteArray("POST /cue HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n") << ""
        << 413;
    // The blank line never comes, so the reader has to refuse the head by its size instead of
    // waiting for its end.
    QTest::newRow("a 100 KiB head")
        << QByteArray("GET / HTTP/1.1\r\n" + host +
                      "X-Long: " + QByteArray(qsizetype{100} * 1024, 'a'))
        << "" << 431;
    QTest::newRow("a NUL in the path")
        << QByteArray("GET /a%00b HTTP/1.1\r\n" + host + "\r\n") << "" << 400;
    QTest::newRow("a broken escape in the path")
        << QByteArray("GET /a%zz HTTP/1.1\r\n" + host + "\r\n") << "" << 400;
}

void TestHttpRequest::aRequestIsReadOrRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, read);
    QFETCH(int, refusal);
    HttpReader reader;
    reader.append(bytes);
    const HttpReader::Read next = reader.next();
    QCOMPARE(next.refusal, refusal);
    // Having no request is right both for a refusal and for bytes still missing; the status
    // compared above tells the two apart.
    if (!next.request) {
        QCOMPARE(read, QString());
        return;
    }
    QStringList said{QString::fromLatin1(next.request->method + ' ' + next.request->path)};
    for (const auto &[name, value] : next.request->query)
        said << QString::fromLatin1(name + '=' + value);
    said << QStringLiteral("body=") + QString::fromLatin1(next.request->body);
    QCOMPARE(said.join(' '), read);
}

// Two requests kept alive on one connection, fed a byte at a time: each
// whole, in order, and nothing before its last byte.
void TestHttpRequest::requestsComeOneAfterAnotherHoweverTheBytesCome()
{
    const QByteArray bytes = "POST /cue HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\ntext=3"
                             "GET /state?after=4 HTTP/1.1\r\nHost: x\r\n\r\n";
    HttpReader reader;
    QStringList read;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        reader.append(bytes.sliced(i, 1));
        // Asked until it has no more, since one append may complete several requests. The number
        // noted is the index of the last byte appended: the POST has 50 bytes of head and 6 of
        // body, so it is whole at 55, and the 40 bytes of the GET end at 95.
        for (HttpReader::Read next = reader.next(); next.request; next = reader.next())
            read << QStringLiteral("%1 %2 at %3")
                        .arg(QString::fromLatin1(next.request->method),
                             QString::fromLatin1(next.request->path))
                        .arg(i);
    }
    QCOMPARE(read, (QStringList{"POST /cue at 55", "GET /state at 95"}));
    QCOMPARE(reader.held(), 0);
}

void TestHttpRequest::cookiesAndFormFields_data()
{
    QTest::addColumn<QByteArray>("cookie");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("session");
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("plain") << QByteArray("veltrano-session=abc") << QByteArray("password=secret")
                           << QByteArray("abc") << QByteArray("secret");
    // The plus becomes a space, and %26 and %3D become & and =, so the fields have to be split
    // before they are decoded.
    QTest::newRow("among others, spaced")
        << QByteArray("theme=dark;  veltrano-session=abc ; other=1")
        << QByteArray("x=1&password=a+b%26c%3D&y") << QByteArray("abc") << QByteArray("a b&c=");
    QTest::newRow("a name that only ends like it")
        << QByteArray("not-veltrano-session=abc") << QByteArray("password=%zz") << QByteArray()
        << QByteArray();
    QTest::newRow("given twice: the first")
        << QByteArray("veltrano-session=one; veltrano-session=two")
        << QByteArray("password=one&password=two") << QByteArray("one") << QByteArray("one");
    QTest::newRow("none") << QByteArray() << QByteArray() << QByteArray() << QByteArray();
}

void TestHttpRequest::cookiesAndFormFields()
{
    QFETCH(QByteArray, cookie);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, session);
    QFETCH(QByteArray, password);
    HttpRequest request;
    // The row without a cookie leaves the header out altogether instead of giving it empty.
    if (!cookie.isEmpty())
        request.headers["cookie"] = cookie;
    request.body = body;
    QCOMPARE(request.cookie("veltrano-session"), session);
    const auto fields = request.form();
    // A missing field counts as empty here, so the row with the broken escape %zz passes whether
    // the field is left out or given empty.
    QCOMPARE(fields.contains("password") ? fields.at("password") : QByteArray(), password);
}

QTEST_GUILESS_MAIN(TestHttpRequest)
#include "tst_httprequest.moc"
