/*
 * Gives the version as compile-time numbers and as text.
 */
#pragma once

constexpr int program_version_major = 7;
constexpr int program_version_minor = 29;
constexpr int program_version_patch = 11;

const char *program_version_text();
