#pragma once

#include <string>
#include <vector>

// Message identifiers: which catalog message an error is, with the arguments for its text.
//
// A concrete identifier is a class derived from MessageId that fixes the catalog and key, e.g.
//
//     struct InvalidServiceArgument : MessageId {
//         explicit InvalidServiceArgument(std::string member)
//             : MessageId("alm:project_except", "InvalidServiceArgument", {std::move(member)}) {}
//     };
//
// Values only; safe to copy between threads.
namespace foundation::core::except {

class MessageId {
  public:
    MessageId(std::string catalog, std::string key, std::vector<std::string> arguments = {});

    const std::string& catalog() const { return catalog_; }
    const std::string& key() const { return key_; }
    const std::vector<std::string>& arguments() const { return arguments_; }

    // "catalog:key"
    std::string id() const;
    // The catalog's text for this message with "{N}" filled from the arguments (UTF-8).
    std::string text() const;

  private:
    std::string catalog_;
    std::string key_;
    std::vector<std::string> arguments_;
};

// The host's message catalog: texts by catalog and key, with "{N}" placeholders for the
// arguments. A message with no text in the catalog is shown as its identifier followed by its
// arguments. Safe on any thread.
class MessageCatalog {
  public:
    static void add(const std::string& catalog, const std::string& key, std::string text);
    static std::string format(const MessageId& message);
};

}  // namespace foundation::core::except
