#include "Utils/Qt/CtFuncRunner.h"

#include <QMetaType>

#include "ESS/Assert.h"
#include "Utils/App/DelayInit.h"

namespace UtilsQt
{
    namespace
    {
        int FunctionMetaTypeId()
        {
            static const int id = qRegisterMetaType<boost::function<void()>>("boost::function<void ()>");
            return id;
        }

        void RegisterFunctionMetaType()
        {
            FunctionMetaTypeId();
        }

        // Static initialiser: registration is deferred to the start-up run.
        const bool g_functionMetaTypeRegistered =
            (Utils::DelayInitHost::Inst().Register(&RegisterFunctionMetaType, 0), true);
    }

    CtFuncRunner::CtFuncRunner()
    {
        // Queued connections need the type; a runner may come before start-up's run.
        RegisterFunctionMetaType();
        QObject::connect(this, &CtFuncRunner::SignalRunAsync, this, &CtFuncRunner::Run, Qt::QueuedConnection);
    }

    void CtFuncRunner::Run(const boost::function<void()>& fn)
    {
        m_zombie.AssertAlive("CtFuncRunner::Run");
        ESS_ASSERT_CALLABLE(fn);
        fn();
    }
}
