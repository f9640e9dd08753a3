# JUCE 7.0.5 from Debian, copied into the build tree and patched (see patches/).
