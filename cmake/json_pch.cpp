// The one translation unit that builds the precompiled nlohmann header the tree shares.
