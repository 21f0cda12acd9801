/*
 * Declares a form the way command-line arguments are declared, then turns what a person entered
 * back into parsed arguments. `add` fills in a missing destination and label and appends the
 * field. A grouped field records its group index and is also listed in that group's members.
 * `initialValues` gives every field and every group a starting entry. `parse` handles ungrouped
 * fields first and then each group's chosen member, both through `store`, which applies the
 * required and choice rules and throws FormError.
 */
#include "addons/GUI/FormGenerator/FormParser.hpp"

#include <algorithm>
#include <cctype>

namespace pwg::form {

// Leading dashes are skipped; after that, each '-' or '_' is dropped and upper-cases the next kept
// character: "--no-upload" gives "noUpload", and "a--b" gives "aB".
std::string destinationFor(const std::string& name) {
    std::size_t start = 0;
    while (start < name.size() && name[start] == '-') ++start;
    std::string dest;
    bool upper = false;
    for (std::size_t i = start; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '-' || c == '_') {
            // Upper-casing only arms once something is kept, so "_x" (or "-_x") gives "x", not
            // "X".
            upper = !dest.empty();
            continue;
        }
        dest += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return dest;
}

std::size_t FormParser::add(const std::string& name, FieldOptions options,
                            std::optional<std::size_t> group) {
    // The defaults cascade: the label falls back to the destination, which may itself have come
    // from the name, so a bare "--no-upload" gets the label "noUpload".
    if (options.dest.empty()) options.dest = destinationFor(name);
    if (options.label.empty()) options.label = options.dest;
    fields_.push_back(Field{name, std::move(options), group});
    // Fields are only ever appended, so this index stays valid as a key into fields_, FormValues
    // and group members.
    return fields_.size() - 1;
}

std::size_t FormParser::addArgument(const std::string& name, FieldOptions options) {
    return add(name, std::move(options), std::nullopt);
}

std::size_t FormParser::addMutuallyExclusiveGroup(const std::string& title, bool required) {
    groups_.push_back(FieldGroup{title, required, {}});
    return groups_.size() - 1;
}

std::size_t FormParser::addGroupArgument(std::size_t group, const std::string& name,
                                         FieldOptions options) {
    // The group is checked before `add`, so a bad group index adds no field.
    if (group >= groups_.size()) throw std::out_of_range("no such field group");
    const std::size_t index = add(name, std::move(options), group);
    groups_[group].members.push_back(index);
    return index;
}

FormValues FormParser::initialValues() const {
    FormValues values;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const FieldOptions& options = fields_[i].options;
        // Precedence: an explicit default, then a drop-down's first choice, then empty text. Every
        // field gets an entry.
        if (options.defaultValue)
            values.texts[i] = *options.defaultValue;
        else if (options.widget == Widget::DropDown && !options.choices.empty())
            values.texts[i] = options.choices.front();
        else
            values.texts[i] = std::string();
    }
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        const FieldGroup& group = groups_[g];
        // Only a required group with members starts with a choice, its first member; every other
        // group starts with none.
        values.chosen[g] = group.required && !group.members.empty()
                               ? std::optional<std::size_t>(group.members.front())
                               : std::nullopt;
    }
    return values;
}

void FormParser::store(std::size_t index, const FormValues& values, ParsedArgs& args) const {
    const Field& field = fields_[index];
    const FieldOptions& options = field.options;
    // A Flag only reaches `store` as the chosen member of a group, where being chosen is what sets
    // it; ungrouped flags are read in `parse`.
    if (options.widget == Widget::Flag) {
        args.set(options.dest, true);
        return;
    }
    const auto text = values.texts.find(index);
    const std::string value = text == values.texts.end() ? std::string() : text->second;
    // A missing text counts the same as an empty one. An optional empty field leaves its
    // destination unset in `args`.
    if (value.empty()) {
        if (options.required) throw FormError(index, options.label + " is required");
        return;
    }
    // The choice list is checked only for non-empty values.
    if (!options.choices.empty() &&
        std::find(options.choices.begin(), options.choices.end(), value) == options.choices.end())
        throw FormError(index, options.label + ": invalid choice: '" + value + "'");
    args.set(options.dest, value);
    // The extra paths are stored only after a value was stored, and as an empty list when none
    // were picked.
    if (!options.moreDest.empty()) {
        const auto more = values.more.find(index);
        args.set(options.moreDest,
                 more == values.more.end() ? std::vector<std::string>() : more->second);
    }
}

ParsedArgs FormParser::parse(const FormValues& values) const {
    ParsedArgs args;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        // Grouped fields are skipped here; only the chosen member of each group is stored, below.
        if (fields_[i].group) continue;
        // An unset flag outside a group reads as false, as on a command line.
        if (fields_[i].options.widget == Widget::Flag) {
            const auto text = values.texts.find(i);
            args.set(fields_[i].options.dest, text != values.texts.end() && !text->second.empty());
            continue;
        }
        store(i, values, args);
    }
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        const FieldGroup& group = groups_[g];
        const auto chosen = values.chosen.find(g);
        // A group missing from `chosen` and one mapped to nullopt both mean no choice.
        const std::optional<std::size_t> member =
            chosen == values.chosen.end() ? std::nullopt : chosen->second;
        if (!member) {
            if (group.required) throw FormError(std::nullopt, group.title + ": choose one");
            continue;
        }
        // The chosen index must belong to this group, so one group cannot store another group's
        // field or a field outside any group.
        if (std::find(group.members.begin(), group.members.end(), *member) == group.members.end())
            throw FormError(std::nullopt, group.title + ": not one of its choices");
        store(*member, values, args);
    }
    return args;
}

}  // namespace pwg::form
