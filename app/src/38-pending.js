// Hooks of features that are not built yet. The frame calls each of them at
// the place its feature needs; each does nothing (or answers "nothing here")
// until its feature arrives. A feature that arrives deletes its block here and
// declares the real functions in its own file.

// The language redraw of the features above.
function refreshLanguageOfFeatures() {}
