#pragma once

#include "web/webaccess.h"
#include "web/webserver.h"
#include "web/website.h"

#include <QElapsedTimer>

#include <functional>
#include <memory>

namespace veltrano
{

class FailureRule;
class Form1;
class ShowHours;
struct ProgramOptions;

// The technician's page served for the window: what it shows, its lamps,
// its status, its cues, its check.
class TechnicianPage
{
public:
    TechnicianPage(const ProgramOptions &options, Form1 &form, FailureRule &rule,
                   const ShowHours *hours, std::function<QByteArray()> status);
    ~TechnicianPage();
    TechnicianPage(const TechnicianPage &) = delete;
    TechnicianPage &operator=(const TechnicianPage &) = delete;

    // Serves it; false, and said on stderr, where its address cannot be had.
    bool serve(const ProgramOptions &options);

private:
    class Exhibit;
    std::unique_ptr<Exhibit> m_exhibit;
    WebAccess m_access;
    std::unique_ptr<WebSite> m_site;
    std::unique_ptr<WebServer> m_server;
};

// --set-web-password: asks for the password twice on the terminal, not
// shown, and prints the settings file's line with its hash; the status to
// end with.
int setWebPassword();

} // namespace veltrano
