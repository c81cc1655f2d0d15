// The page reload that ends every operation which changes where the application's data
// lives; tests put their own in its place.
export const page = {
  reload(): void {
    window.location.reload();
  },
};
