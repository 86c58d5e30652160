#pragma once

// MsgParam: the one concrete message. Calls TOwner's member TFn with a copy of
// one stored parameter on the owner's thread. With keepParam false the message
// owns its parameter: a pointer parameter is deleted with the message, run or
// not (the thread's strong calls rely on that).
//
// Threads: made on any thread, run on the owner's.
//
// Fatal: cloning a message that owns its parameter ("m_keepParam"); a message
// owning a null pointer parameter raises "p != 0" in its destructor.

#include <string>
#include <type_traits>
#include <typeinfo>

#include "ESS/Assert.h"
#include "Utils/Memory/TryDeletePointer.h"
#include "iCore/MsgBase.h"

namespace iCore
{
    namespace detail
    {
        template <class T>
        struct ParamDeleter
        {
            static void Do(T&) {}
        };

        template <class T>
        struct ParamDeleter<T*>
        {
            static void Do(T*& p) { Utils::Detail::TryDeletePointer<T>::Do(p); }
        };
    }

    template <class TOwner, class TFn, class TParam>
    class MsgParam : public MsgBase
    {
    public:
        MsgParam(TOwner owner, TFn fn, const TParam& param, bool keepParam)
            : MsgBase(owner), m_owner(owner), m_fn(fn), m_param(param), m_keepParam(keepParam)
        {
        }

        ~MsgParam() override
        {
            if (!m_keepParam)
                detail::ParamDeleter<TParam>::Do(m_param);
        }

        void Execute() override
        {
            CheckDestination();
            SignatureCheck();
            TParam copy(m_param);
            (m_owner->*m_fn)(copy);
        }

        MsgBase* Clone() override
        {
            ESS_ASSERT(m_keepParam);
            return new MsgParam(m_owner, m_fn, m_param, m_keepParam);
        }

        std::string TypeName() const override
        {
            return std::string("Msg ") + typeid(TOwner).name() + " param " + typeid(TParam).name();
        }

    private:
        TOwner m_owner;
        TFn m_fn;
        TParam m_param;
        const bool m_keepParam;
    };
}
