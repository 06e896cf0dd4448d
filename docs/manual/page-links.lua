-- Links between the manual's Markdown pages point at their HTML pages once converted.
function Link(link)
  link.target = link.target:gsub("^([%w%-]+)%.md$", "%1.html"):gsub("^([%w%-]+)%.md#", "%1.html#")
  return link
end
