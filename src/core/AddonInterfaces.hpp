#pragma once
// The interface each addon of the program hands over, in one place: a module
// that hands over another (one built for another version of the program)
// fails to load with one line, and the program runs on without it.
namespace pwg {

class AddonsManager;

// Tells `addons` which interface each addon must provide; before loading.
void expectAddonInterfaces(AddonsManager& addons);

}  // namespace pwg
