#pragma once

namespace Utils
{
    // Root of the system's class hierarchies: the only virtual operation is the destructor.
    class IBasicInterface
    {
    public:
        virtual ~IBasicInterface() = default;
    };

    // An object that an owner keeps and destroys through this base alone
    // (thread handles, subscription handles, destroy lists).
    class IVirtualDestroy : public IBasicInterface
    {
    };
}
