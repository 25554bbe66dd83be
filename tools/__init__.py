"""Development tools: the collector, the viewer and the scripts that build and test."""
