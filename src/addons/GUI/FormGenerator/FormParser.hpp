#pragma once
// The definition of a form, declared the way command-line arguments are:
// each field has a name ("file", "--no-upload", "-t"), a destination, a
// label, a help text and a widget hint; fields may sit in a group of
// exclusive choices. The form generator lays the fields out from this and
// hands the values a person chose back as parsed arguments. It knows fields,
// not what the program does with them.
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ParsedArgs.hpp"

namespace pwg::form {

enum class Widget {
    Text,         // a line of text
    FileChooser,  // a path with a button that opens the file dialog
    DropDown,     // one of the field's choices
    Flag,         // no value: the field is set or not
};

struct FieldOptions {
    std::string dest;   // the parsed argument it produces (default: from the name)
    std::string label;  // shown above (or, in a group, beside) the widget
    std::string help;
    Widget widget = Widget::Text;
    std::vector<std::string> choices;
    std::optional<std::string> defaultValue;
    bool readOnly = false;  // the value is picked (file dialog), not typed
    bool required = false;
    // A file chooser with this set also picks several files, or a folder:
    // the first path is the field's value, the others go into this list.
    std::string moreDest;
};

struct Field {
    std::string name;
    FieldOptions options;
    std::optional<std::size_t> group;  // index into FormParser::groups()
    bool positional() const { return !name.empty() && name.front() != '-'; }
};

// A required group has one member chosen at all times; the first is chosen
// at start.
struct FieldGroup {
    std::string title;
    bool required = false;
    std::vector<std::size_t> members;  // indexes into FormParser::fields()
};

// What a person entered: a text per field (a flag's text is ignored) and,
// per group, the chosen member (absent: none).
struct FormValues {
    std::map<std::size_t, std::string> texts;
    // The paths after the first of a file chooser that picked several.
    std::map<std::size_t, std::vector<std::string>> more;
    std::map<std::size_t, std::optional<std::size_t>> chosen;
};

// A value the form cannot hand back, with the field it concerns.
class FormError : public std::runtime_error {
  public:
    FormError(std::optional<std::size_t> field, const std::string& message)
        : std::runtime_error(message), field_(field) {}
    std::optional<std::size_t> field() const { return field_; }

  private:
    std::optional<std::size_t> field_;
};

class FormParser {
  public:
    explicit FormParser(std::string description = {}) : description_(std::move(description)) {}

    // Adds a field outside any group; answers its index.
    std::size_t addArgument(const std::string& name, FieldOptions options);
    // Adds an exclusive group; members are added with addGroupArgument.
    std::size_t addMutuallyExclusiveGroup(const std::string& title, bool required);
    std::size_t addGroupArgument(std::size_t group, const std::string& name, FieldOptions options);

    const std::string& description() const { return description_; }
    const std::vector<Field>& fields() const { return fields_; }
    const std::vector<FieldGroup>& groups() const { return groups_; }

    // The values every widget starts with: defaults, the first choice of a
    // drop-down, the first member of a required group.
    FormValues initialValues() const;

    // The parsed arguments for `values`; FormError for a required field left
    // empty, a choice outside the list or a required group with no choice.
    ParsedArgs parse(const FormValues& values) const;

  private:
    std::size_t add(const std::string& name, FieldOptions options,
                    std::optional<std::size_t> group);
    void store(std::size_t index, const FormValues& values, ParsedArgs& args) const;

    std::string description_;
    std::vector<Field> fields_;
    std::vector<FieldGroup> groups_;
};

// "--no-upload" -> "noUpload", "file" -> "file", "-t" -> "t".
std::string destinationFor(const std::string& name);

}  // namespace pwg::form
