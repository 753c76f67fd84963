// Every text the program shows, as ISO-8859-2 bytes. A hex escape eats every hex digit after
// it, so a literal is split where a hex digit follows one.
#pragma once

// Shown on standard output, followed by a line end, when a file argument is missing. The
// line end is the platform's (files.h).
inline constexpr char usagetext[] =
    "Nem megfelel\xF5 ind\xEDt\xE1s, k\xE9t param\xE9tert meg kell adni!";

// The rest go to standard error, each followed by a line end. The first two are followed by
// the path, ": " and the system's reason before it.
inline constexpr char badinput[] = "Nem siker\xFClt megnyitni a bemeneti f\xE1jlt: ";
inline constexpr char badoutput[] = "Nem siker\xFClt ki\xEDrni a kimeneti f\xE1jlt: ";
inline constexpr char nomemory[] = "Nincs el\xE9g mem\xF3ria a ki\xE9rt\xE9kel\xE9shez.";

// The pause's own prompt where the platform has no pause command of its own.
inline constexpr char presskey[] = "Press any key to continue . . .";
