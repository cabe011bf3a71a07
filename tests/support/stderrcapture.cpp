/*
 * Points descriptor 2 at a temporary file and keeps a duplicate of the old one, which text() or
 * the destructor puts back.
 */
#include "stderrcapture.h"

#include <cstdio>
#include <unistd.h>

namespace veltrano::test
{

StderrCapture::StderrCapture()
{
    m_file.open();
    std::fflush(stderr);
    m_saved = ::dup(2);
    ::dup2(m_file.handle(), 2);
}

StderrCapture::~StderrCapture()
{
    text();
}

QString StderrCapture::text()
{
    std::fflush(stderr);
    // Lets text() be called again, as the destructor does.
    if (m_saved >= 0) {
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    return sofar();
}

QString StderrCapture::sofar()
{
    std::fflush(stderr);
    m_file.seek(0);
    return QString::fromLocal8Bit(m_file.readAll());
}

} // namespace veltrano::test
