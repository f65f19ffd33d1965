#pragma once

// Registers every helper class of the engine with its registry. Called once at start-up (and by
// tests); calling it again changes nothing.
void registerGPSHelpers();
