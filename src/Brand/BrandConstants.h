#pragma once

// Names of the brand file that several sources share. Each source that
// includes this header keeps its own copy, made while the library loads.

#include <string>

namespace Brand
{
    namespace Constants
    {
        static const std::string c_sectionBrands = "Brands";
        static const std::string c_sectionSubst = "Subst";
        static const std::string c_sectionPublish = "Publish";
        static const std::string c_valuePublishTo = "PublishTo";
        static const std::string c_valuePublishToPort = "PublishToPort";
    } // namespace Constants
} // namespace Brand
