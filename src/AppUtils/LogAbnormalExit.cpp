/*
 * Subscribes to the platform's exit notification and replaces the content of a small text file
 * with the exit message. The constructor fixes the path and subscribes, the handler writes, and
 * the destructor unsubscribes.
 */
#include "AppUtils/LogAbnormalExit.h"

#include <exception>
#include <iostream>

#include <QFile>
#include <QString>

#include "AppUtils/AppDebugMode.h"
#include "Utils/App/ExeName.h"
#include "Utils/Files/TextFileWriter.h"

namespace AppUtils
{
    LogAbnormalExit::LogAbnormalExit(const std::string& fileName)
    {
        if (!AppDebugMode())
            return;
        m_path = boost::filesystem::path(Utils::ExeName::Instance().GetExeName()).parent_path() / fileName;
        // The path is set before subscribing because the handler uses it. The lambda holds this,
        // so the object must stay at its address for as long as the handle is alive.
        m_handle = Platform::SetExitHandle([this](const Platform::ExitInformation& info) { Handle(info); });
    }

    LogAbnormalExit::~LogAbnormalExit()
    {
        m_handle.reset();
    }

    void LogAbnormalExit::Handle(const Platform::ExitInformation& info)
    {
        // Phase 0 comes before the message is printed, so the note exists even
        // when printing or the second phase goes wrong.
        if (info.phase != 0)
            return;
        try
        {
            // The path's bytes are decoded by Qt's rule for file names, so that a folder with
            // non-ASCII letters is found.
            Utils::TextFileWriter writer(QFile::decodeName(QByteArray::fromStdString(m_path.string())), false, true,
                                         true, "utf-8");
            writer.Write(QString::fromStdWString(info.message), true);
        }
        catch (const std::exception& e)
        {
            Err(std::string("exception ") + e.what());
        }
        catch (...)
        {
            Err("unknown exception");
        }
    }

    void LogAbnormalExit::Err(const std::string& text)
    {
        std::cerr << "\nLogAbnormalExit: " << text << std::endl;
    }
}
