// Placeholder until the base classes have sources.
