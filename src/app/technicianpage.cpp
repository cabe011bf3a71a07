/*
 * Joins the program's window to the web site that serves the technician's page. An adapter class
 * reads the form's picture, lamps, cues and inbox whenever the site asks, while signals and the
 * failure rule's listener push news the other way, into the site. The page is built first and
 * needs a web address in the options; serve() then reads the certificate, if one is given, and
 * starts to listen. Apart from that, a terminal dialogue turns a typed password into the hash line
 * that the options later hand to the page.
 */
#include "technicianpage.h"

#include "check/showcheck.h"
#include "commands/commandtable.h"
#include "common/reportlog.h"
#include "failurerule.h"
#include "form1.h"
#include "programoptions.h"
#include "widgets.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace veltrano
{

class TechnicianPage::Exhibit : public WebExhibit
{
public:
    Exhibit(Form1 &form, std::function<QByteArray()> status, QSize checkSize)
        : m_form(form), m_status(std::move(status)), m_checkSize(checkSize)
    {
    }

    QByteArray status() const override { return m_status(); }
    QImage picture() const override
    {
        return m_form.findChild<PictureBox *>(QStringLiteral("Image1"))->shownPicture();
    }
    std::vector<std::pair<QString, QString>> lamps() const override
    {
        // Gives a fill as #rrggbb, pure red as #ff0000. The lookup goes by object name and its
        // result is used untested, so both lamps must keep these names.
        const auto colour = [this](const char *name) {
            return m_form.findChild<Lamp *>(QLatin1String(name))->fillColor().name();
        };
        return {{QStringLiteral("Executing"), colour("LED_EXE")},
                {QStringLiteral("Looping"), colour("LED_LOOP")}};
    }
    QStringList cues() const override
    {
        // The show's own cues come first, then the built-in table's keys unless the show leaves
        // them out. With a show cue "A" and the table keys A and B, the list is A, B: a key
        // already listed is not repeated.
        QStringList cues;
        const Show *show = m_form.commands().show();
        if (show)
            for (const auto &[name, piece] : show->cues)
                cues << name;
        if (!show || show->builtInCues)
            for (const CommandRow &row : commandTable())
                if (const QString text(QLatin1Char(row.key)); !cues.contains(text))
                    cues << text;
        return cues;
    }
    std::function<QString()> checker() const override
    {
        // A copy of what the check reads, for its worker thread.
        const MediaFolder media = m_form.commands().media();
        const Show *shown = m_form.commands().show();
        // Shared, so that every copy of the returned function uses this one copied show; without a
        // show, the check gets a null pointer.
        const std::shared_ptr<const Show> show =
            shown ? std::make_shared<const Show>(*shown) : nullptr;
        const QSize size = m_checkSize;
        return [media, show, size] { return checkShow(media, show.get(), size).table(); };
    }
    Inbox &inbox() override { return m_form.inbox(); }

private:
    Form1 &m_form;
    std::function<QByteArray()> m_status;
    // The picture area's size when the page was made; a later resize does not change it.
    QSize m_checkSize;
};

TechnicianPage::TechnicianPage(const ProgramOptions &options, Form1 &form, FailureRule &rule,
                               const ShowHours *, std::function<QByteArray()> status)
    : m_exhibit(std::make_unique<Exhibit>(form, std::move(status), form.pictureArea()->size())),
      m_access(options.webPasswordHash.isEmpty() ? std::nullopt
                                                 : std::optional(options.webPasswordHash))
{
    // Served on this computer alone without a login, a request must name
    // it as its host.
    const bool loopbackOnly = options.web->loopback() && !m_access.loginNeeded();
    m_site = std::make_unique<WebSite>(*m_exhibit, m_access, loopbackOnly);
    WebSite *site = m_site.get();
    const Dispatcher *commands = &form.commands();
    // With the site as context object, the connection ends when the site is destroyed.
    QObject::connect(commands, &Dispatcher::textTaken, site,
                     [site](const QString &text, Source source, CommandKind kind) {
                         site->textTaken(text, sourceName(source), kindName(kind));
                     });
    QObject::connect(commands, &Dispatcher::pictureShown, site, [site] { site->changed(); });
    QObject::connect(commands, &Dispatcher::showStateChanged, site, [site] { site->changed(); });
    // Comes after a newly set picture has been painted, not after repaints such as a resize
    // causes.
    QObject::connect(form.findChild<PictureBox *>(QStringLiteral("Image1")), &PictureBox::painted,
                     site, [site] { site->changed(); });
    rule.setListener([site](const QString &line) { site->reported(line); });
}

// Defined here because deleting the exhibit needs its complete class. Members go in reverse order:
// the server before the site, the site before the access and exhibit it refers to.
TechnicianPage::~TechnicianPage() = default;

bool TechnicianPage::serve(const ProgramOptions &options)
{
    std::optional<WebTls> tls;
    // The certificate alone decides: without one a key is ignored and tls stays empty. One that
    // cannot be read ends the attempt instead of falling back to plain HTTP.
    if (!options.webCertificate.isEmpty()) {
        const auto read = readWebTls(options.webCertificate, options.webKey);
        if (!read) {
            logLine(QStringLiteral("the technician's page cannot be served over HTTPS: %1")
                        .arg(read.error()));
            return false;
        }
        tls = *read;
    }
    m_server = std::make_unique<WebServer>(*m_site, options.allow);
    if (const auto bound = m_server->listen(*options.web, tls); !bound) {
        logLine(QStringLiteral("the technician's page cannot be served on %1:%2: %3")
                    .arg(options.web->address.toString())
                    .arg(options.web->port)
                    .arg(bound.error()));
        return false;
    }
    return true;
}

namespace
{

// A line from the terminal, not shown as it is typed; read from standard
// input as it is where that is no terminal (a script's pipe).
std::string hiddenLine(const char *prompt)
{
    // The prompt goes to stderr, which leaves stdout to the settings lines.
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios before{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &before) == 0;
    if (terminal) {
        termios quiet = before;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also drops what was typed before the echo went off.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
        // The Enter key was not echoed either, so the line is ended here.
        std::fputs("\n", stderr);
    }
    return line;
}

} // namespace

int setWebPassword()
{
    const std::string password = hiddenLine("The technician's page's password: ");
    // Input that ends at once gives an empty line, which is refused here too.
    if (password.size() < 8) {
        logLine(QStringLiteral("a password for the page needs 8 characters or more"));
        return 1;
    }
    if (hiddenLine("The same again: ") != password) {
        logLine(QStringLiteral("the two passwords differ: nothing was set"));
        return 1;
    }
    const QByteArray hash =
        WebAccess::hashOf(QByteArrayView(password.data(), qsizetype(password.size())));
    // An empty hash must not reach the settings: the page takes it as no password and asks for no
    // login.
    if (hash.isEmpty()) {
        logLine(QStringLiteral("the password's hash could not be made (too little memory)"));
        return 1;
    }
    std::fprintf(stdout,
                 "# Put this line into the settings file (%s), under [General]:\n"
                 "web-password-hash=%s\n",
                 qPrintable(settingsFilePath()), hash.constData());
    return 0;
}

} // namespace veltrano
