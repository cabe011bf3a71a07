// The technician's page's requests: a TCP stream cut into pieces as a peer's
// writes and the network cut it, read into requests (heads, bodies, cookies,
// form fields), each answered by the page as the server has it answered.
// An answer must be a well-formed head of the page's own headers whatever
// was asked: nothing of a request may make a line of its own in it.

#include "fuzzinput.h"

#include "common/inbox.h"
#include "web/httprequest.h"
#include "web/webaccess.h"
#include "web/website.h"

#include <QHostAddress>

using namespace veltrano;
using namespace veltrano::fuzz;

namespace
{

class Exhibit : public WebExhibit, public Inbox
{
public:
    QByteArray status() const override { return "{\"open\":true}"; }
    QImage picture() const override { return {}; }
    std::vector<std::pair<QString, QString>> lamps() const override
    {
        return {{"Executing", "#ffffff"}};
    }
    QStringList cues() const override { return {"1", "<b>2</b>"}; }
    std::function<QString()> checker() const override
    {
        return [] { return QString(); };
    }
    Inbox &inbox() override { return *this; }
    bool put(ArrivedText text, std::size_t) override
    {
        if (text.answer)
            text.answer({true, {}});
        return true;
    }
    std::size_t size() const override { return 0; }
};

void checkAnswer(const HttpResponse &response)
{
    const QByteArray bytes = response.bytes(true);
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0)
        finding("an answer without the end of its head");
    // Lines end in CRLF; a CR or LF inside one, or any other control
    // character, would let a request make a header (or a body) of its own.
    const QByteArray head = bytes.first(end);
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = i + 1 < lines.size() ? lines[i] : lines[i] + '\r';
        if (!line.endsWith('\r'))
            finding("a bare line end in an answer's head");
        for (const char c : line.chopped(1))
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                finding("a control character in an answer's head");
        if (i > 0 && line.indexOf(": ") <= 0)
            finding("a line of an answer's head that is no header");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    static Exhibit exhibit;
    // Without a login (a page on this computer alone) every path of the
    // page answers at once; with one, what it refuses.
    const bool login = input.choices & 1;
    WebAccess access(login ? std::optional<QByteArray>("$argon2id$stand-in") : std::nullopt);
    WebSite site(exhibit, access, !login);
    HttpReader reader;
    PieceLengths pieces(input.choices, 64);
    const QHostAddress peer(QHostAddress::LocalHost);
    for (qsizetype at = 0; at < input.rest.size();) {
        const qsizetype piece = std::min(pieces.next(), input.rest.size() - at);
        reader.append(QByteArrayView(input.rest).sliced(at, piece));
        at += piece;
        for (HttpReader::Read read = reader.next(); read.request; read = reader.next()) {
            const HttpRequest &request = *read.request;
            // What answers later, on a worker (a password's check, the
            // picture, the check table), needs an event loop: left out.
            if (request.path == "/check" || request.path == "/picture.jpg" ||
                (login && request.path == "/login"))
                continue;
            (void)request.cookie("veltrano-session");
            (void)request.form();
            site.handle(request, peer, false, checkAnswer);
        }
    }
    return 0;
}
