// The grants that decide which page may call which command, and the authority that holds
// them with the permission manifests.
#pragma once

#include <string_view>

#include "platform/authority.h"

// The scope id under which OPEN_URL_SCOPE is stored.
inline constexpr std::uint64_t OPEN_URL_SCOPE_ID = 1;

// The seventeen granted commands, each with its three grants for the window "main".
platform::GrantTable build_grants();

// OPEN_URL_SCOPE: the addresses that the page may open through the opener.
platform::ScopeLists open_url_scope();

// Stops the process when a pattern does not compile.
platform::CommandAuthority build_command_authority(platform::ManifestMap manifests);
