/*
 * Decides for each raised exception whether it gets a stack trace, and tells the platform whether
 * traces are enabled at all. Setup reads two settings, installs the platform hook and then the
 * exception controller. Each hook is an object of a local class published through a global
 * pointer, but their lifetimes differ: the controller withdraws its pointer when its owner
 * destroys it, while the platform hook is left in place.
 */
#include "AppUtils/ErrorHandlingSetup.h"

#include <string>

#include <boost/optional.hpp>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppLoadingLog.h"
#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "ESS/ExceptionHooks.h"
#include "Platform/TypeName.h"
#include "Utils/Text/LexicalCastV2.h"

namespace AppUtils
{
    namespace
    {
        std::unique_ptr<Utils::IVirtualDestroy> InstallStackTraceController(ThreadStackCaptureMode mode)
        {
            // One object with two faces: exceptions reach it through IExceptionStackTrace, while
            // the caller owns it through IVirtualDestroy and can only destroy it.
            class X : public ESS::IExceptionStackTrace, public Utils::IVirtualDestroy
            {
            public:
                explicit X(ThreadStackCaptureMode mode) : m_mode(mode) {}

                ~X() override { ESS::g_pExceptionStackTraceHook = nullptr; }

                std::string GetStackTrace(const ESS::BaseException& e) override
                {
                    return Traced(e) ? Platform::GetStackTrace() : std::string();
                }

                void AttachStackTrace(ESS::BaseException& e) override
                {
                    // An untraced exception is given empty frames, and no capture is run for it.
                    e.SetStackTrace(Traced(e) ? Platform::StackFrames::Capture() : Platform::StackFrames());
                }

            private:
                bool Traced(const ESS::BaseException& e) const
                {
                    // AlwaysOff wins even over assertions, and AlwaysOn ignores the marker and the
                    // thread flag. In PerThreadControl the assertion test comes before both, so on
                    // a thread that switched traces off an assertion still gets one and an
                    // ordinary exception does not.
                    if (m_mode == ThreadStackCaptureMode::AlwaysOff)
                        return false;
                    return m_mode != ThreadStackCaptureMode::PerThreadControl ||
                           dynamic_cast<const ESS::Assertion*>(&e) != nullptr ||
                           (dynamic_cast<const ESS::INoStackTrace*>(&e) == nullptr &&
                            !ESS::ThreadStackTraceDisabled());
                }

                const ThreadStackCaptureMode m_mode;
            };

            // Only one controller may exist at a time, because the destructor clears the pointer
            // without looking at which object it holds.
            ESS_ASSERT(ESS::g_pExceptionStackTraceHook == nullptr);
            auto controller = std::make_unique<X>(mode);
            ESS::g_pExceptionStackTraceHook = controller.get();
            return controller;
        }

        void StackTraceHandler(bool enabled)
        {
            class X : public Platform::IStackTraceHook
            {
            public:
                explicit X(bool enabled) : m_enabled(enabled) {}

                bool StackTraceEnabled() override { return m_enabled; }

                void StackTraceTime(unsigned long ms, const std::string& where) override
                {
                    if (!m_firstReportPending)
                        return;
                    AppLoadingLog().Add(QmLogV2::g_info, "PDB loaded in {} ms at\n{}", ms, where);
                    m_firstReportPending = false;
                }

            private:
                const bool m_enabled;
                bool m_firstReportPending = true;
            };

            // A hook set before stays allocated: a caller may still hold it.
            Platform::g_pStackTraceHook = new X(enabled);
        }
    }

    std::unique_ptr<Utils::IVirtualDestroy> SetupErrorHandling(const AppConfig& config)
    {
        const boost::optional<std::string> disable = config.GetRawValue("DisableStackTraces");
        // The key disables, hence the negation: a value read as true gives enabled false, and an
        // absent key leaves traces enabled.
        const bool enabled = !disable || !LexicalCast<bool>(*disable, boost::optional<bool>(false));
        StackTraceHandler(enabled);

        ThreadStackCaptureMode mode(ThreadStackCaptureMode::PerThreadControl);
        mode.FromString(config.m_threadStackCaptureMode.Value(), false);
        return InstallStackTraceController(mode);
    }

    std::unique_ptr<Utils::IVirtualDestroy> InstallStackTraceControllerForTest()
    {
        return InstallStackTraceController(ThreadStackCaptureMode::PerThreadControl);
    }
}
