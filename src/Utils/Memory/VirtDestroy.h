#pragma once

// Objects kept and destroyed through Utils::IVirtualDestroy alone.
//
// VirtDestroyHolder<T> makes any object such an object: it owns one T, built
// in place, and on destruction first calls its optional before-destroy
// function, then destroys the T. An exception leaving the before-destroy
// function is fatal.
//
// VirtDestroyList owns the objects added to it and destroys them newest
// first when it is destroyed. Adding a null pointer is fatal ("p").
//
// Neither is thread-safe: the owner uses them on one thread at a time.

#include <memory>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>

#include "ESS/Assert.h"
#include "Utils/Base/BasicInterface.h"

namespace Utils
{
    namespace details
    {
        template <class T>
        class VirtDestroyHolder : public IVirtualDestroy, boost::noncopyable
        {
        public:
            // beforeDestroy may be empty; args build the held object.
            template <class... TArgs>
            explicit VirtDestroyHolder(const boost::function<void()>& beforeDestroy, TArgs&&... args)
                : m_beforeDestroy(beforeDestroy), m_value(std::forward<TArgs>(args)...)
            {
            }

            // Members die in reverse order: the held object before the function.
            ~VirtDestroyHolder() override
            {
                if (!m_beforeDestroy)
                    return;
                try
                {
                    m_beforeDestroy();
                }
                catch (...)
                {
                    ESS_HALT("Exception in VirtDestroyHolder before-destroy function");
                }
            }

        private:
            boost::function<void()> m_beforeDestroy;
            T m_value;
        };
    }

    class VirtDestroyList : public IVirtualDestroy, boost::noncopyable
    {
    public:
        VirtDestroyList() = default;

        ~VirtDestroyList() override
        {
            // Later objects may depend on earlier ones: undo in reverse.
            while (!m_list.empty())
                m_list.pop_back();
        }

        void Add(std::unique_ptr<IVirtualDestroy> p)
        {
            ESS_ASSERT(p);
            m_list.push_back(std::move(p));
        }

    private:
        std::vector<std::unique_ptr<IVirtualDestroy>> m_list; // in order of addition
    };
}
