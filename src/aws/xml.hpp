#pragma once
// A small, strict XML reader for AWS query-protocol replies: elements, their
// text and the five predefined and numeric character references. Attributes
// are checked and ignored; comments and an XML declaration are skipped.
// Document type declarations, processing instructions inside the document and
// CDATA sections are refused (nothing is ever expanded or fetched).

#include <string>
#include <string_view>
#include <vector>

namespace vz::aws {

struct XmlElement {
    std::string name;  // as written, prefix included
    std::string text;  // the element's own character data, concatenated
    std::vector<XmlElement> children;

    // The one child called `name`. Throws vz::Error when there is none or
    // more than one.
    XmlElement& only_child(std::string_view name);
};

// Parses a whole document into its root element. Throws vz::Error with the
// byte offset of the fault.
XmlElement parse_xml(std::string_view text);

}  // namespace vz::aws
